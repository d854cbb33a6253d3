#include "models/xasr_zipformer/executor/live_decoder.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "models/xasr_zipformer/executor/utterance.h"

namespace vestral::models::xasr_zipformer {

namespace {

using Runtime = XasrZipformerPreparedRuntime;

constexpr std::uint64_t kDropRows = 96;        // consumed rows go in batches of at least this
constexpr std::uint64_t kDropSamples = 16384;  // consumed samples likewise
constexpr std::uint64_t kMostWaitingWindows = 3;

std::unexpected<std::string> terminated() { return std::unexpected(std::string(kXasrActorTerminated)); }

constexpr std::string_view kSentenceEnds[] = {".", "!", "?", "\u3002", "\uFF01", "\uFF1F"};
constexpr std::size_t kLongestSentenceEnd = std::ranges::max(kSentenceEnds, {}, &std::string_view::size).size();

std::size_t before_closing_space(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return end;
}

bool ends_sentence(std::string_view text) {
    text = text.substr(0, before_closing_space(text));
    return std::ranges::any_of(kSentenceEnds, [&](std::string_view mark) { return text.ends_with(mark); });
}

// Frame n reads samples 160 n - 120 to 160 n + 279: the frames `samples` complete.
std::uint64_t complete_frames(std::uint64_t samples) { return samples < 280 ? 0 : (samples - 280) / kXasrFbankHop + 1; }

// Of a delivered text, what ends_sentence reads: the bytes a mark can take before the closing
// white space, and that space.
void keep_sentence_end(std::string& text) {
    const std::size_t end = before_closing_space(text);
    if (end > kLongestSentenceEnd) text.erase(0, end - kLongestSentenceEnd);
}

// Once a failed job leaves three chunk windows waiting, the oldest chunks go undecoded until fewer
// wait, so that a job that keeps failing holds no more rows; the chunks after them are decoded when
// it works again, as a stream starting there, their tokens' frames counting the chunks let go.
void let_go_waiting_windows(XasrDecodeState& state, const Runtime& runtime, std::uint64_t rows) {
    const std::uint64_t chunk = runtime.metadata.decode_chunk_len, most = kMostWaitingWindows * (chunk + kXasrChunkLookahead);
    if (rows < state.cursor + most) return;
    const std::uint64_t over = rows - state.cursor - most + 1;
    let_go_xasr_chunks(state, runtime, (over + chunk - 1) / chunk);
}

}  // namespace

XasrLiveDecoder::XasrLiveDecoder(RuntimeCall call, XasrDecodeState state)
    : call_(std::move(call)), frontend_(new_xasr_fbank_frontend()), state_(std::move(state)) {}

std::expected<std::unique_ptr<XasrLiveDecoder>, std::string> XasrLiveDecoder::open(RuntimeCall call) {
    XasrDecodeState state;
    if (auto called = call([&](Runtime& runtime) { state = init_xasr_decode_state(runtime); }); !called) return std::unexpected(std::move(called.error()));
    return std::unique_ptr<XasrLiveDecoder>(new XasrLiveDecoder(std::move(call), std::move(state)));
}

std::expected<std::string, std::string> XasrLiveDecoder::push(std::span<const float> samples) {
    if (!std::ranges::all_of(samples, [](float v) { return std::isfinite(v); })) {
        return std::unexpected(std::string("xasr streaming requires finite audio samples"));
    }
    // Without a decode state nothing decodes before a reset drops all audio: a push that would
    // complete a frame fails as terminated, as it would after taking its samples, but leaves
    // them, so that a lost state's audio stops growing. What is held keeps a finish failing alike.
    if (!state_ && !audio_.empty() && complete_frames(dropped_samples_ + audio_.size() + samples.size()) > 0) return terminated();
    audio_.insert(audio_.end(), samples.begin(), samples.end());
    return delivered(advance());
}

std::expected<std::string, std::string> XasrLiveDecoder::delivered(std::expected<void, std::string> step) {
    if (!step) return std::unexpected(std::move(step.error()));
    return std::exchange(undelivered_, {});
}

std::expected<void, std::string> XasrLiveDecoder::ensure_features(std::uint64_t frames) {
    const std::uint64_t have = dropped_frames_ + buffered_frames_;
    if (have >= frames) return {};
    auto rows = compute_xasr_fbank_range(frontend_, audio_, dropped_samples_, have, frames);
    if (!rows) return std::unexpected(rows.error().to_string());
    features_.insert(features_.end(), rows->begin(), rows->end());
    buffered_frames_ = frames - dropped_frames_;
    return {};
}

std::expected<std::optional<std::uint64_t>, std::string> XasrLiveDecoder::lend(const ChunkJob& job) {
    if (!state_) return terminated();
    XasrDecodeState state = std::move(*state_);
    state_.reset();
    std::vector<float> features = std::exchange(features_, {});
    const std::uint64_t buffered = std::exchange(buffered_frames_, 0);
    std::expected<std::optional<std::uint64_t>, std::string> outcome = std::nullopt;
    auto called = call_([&](Runtime& runtime) { outcome = job(state, runtime, {features, buffered, kXasrFbankBins}); });
    if (!called) return std::unexpected(std::move(called.error()));
    state_ = std::move(state);
    features_ = std::move(features);
    buffered_frames_ = buffered;
    return outcome;
}

// Only complete frames are computed.
std::expected<void, std::string> XasrLiveDecoder::advance() {
    if (audio_.empty()) return {};
    const std::uint64_t total = dropped_samples_ + audio_.size();
    const std::uint64_t frames = complete_frames(total);
    if (frames == 0) return {};
    // Every chunk that is due, in one job.
    const ChunkJob due = [](XasrDecodeState& state, Runtime& runtime, const XasrFeatures& features) -> std::expected<std::optional<std::uint64_t>, std::string> {
        auto decoded = decode_xasr_chunks(state, runtime, features, false, {});
        if (!decoded) let_go_waiting_windows(state, runtime, features.rows);
        return decoded;
    };
    auto emitted = and_then(ensure_features(frames), [&] { return lend(due); });
    // A failed job's rows and audio are trimmed too: what it consumed, and the audio already in rows.
    trim();
    if (!emitted) return std::unexpected(std::move(emitted.error()));
    if (**emitted == 0) return {};
    return append_text();
}

void XasrLiveDecoder::trim() {
    if (state_) {  // the search reads only its context
        forget_xasr_tokens(*state_, detokenized_);
        detokenized_ = 0;
    }
    if (state_ && state_->cursor >= kDropRows) {
        features_.erase(features_.begin(), features_.begin() + static_cast<std::ptrdiff_t>(state_->cursor * kXasrFbankBins));
        buffered_frames_ -= state_->cursor;
        dropped_frames_ += state_->cursor;
        state_->cursor = 0;
    }
    const std::uint64_t next = dropped_frames_ + buffered_frames_;
    const std::uint64_t keep_from = next * kXasrFbankHop >= 120 ? next * kXasrFbankHop - 120 : 0;
    if (keep_from <= dropped_samples_) return;
    const std::uint64_t k = std::min<std::uint64_t>(audio_.size(), keep_from - dropped_samples_);
    if (k < kDropSamples) return;
    audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(k));
    dropped_samples_ += k;
}

// The tokens not yet in the text, their pieces appended on the runtime's thread, where the table is.
std::expected<void, std::string> XasrLiveDecoder::append_text() {
    if (!state_) return terminated();
    const std::vector<std::uint32_t>& tokens = state_->emissions.tokens;
    const std::size_t from = std::min<std::size_t>(detokenized_, tokens.size());
    const std::vector<std::uint32_t> fresh(tokens.begin() + static_cast<std::ptrdiff_t>(from), tokens.end());
    if (fresh.empty()) return {};
    const std::vector<std::size_t>& word_starts = state_->word_starts;
    const std::size_t before = text_.text.size();
    // The job appends to a copy, kept only once every token is in: a job that fails part way
    // leaves the text as it was, so that its retry appends those tokens once.
    XasrTokenTextState text = text_;
    std::optional<std::string> failed;
    auto called = call_([&](Runtime& runtime) {
        auto word_start = std::ranges::lower_bound(word_starts, from);
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            if (word_start != word_starts.end() && *word_start == from + i) {
                start_xasr_word(text);
                ++word_start;
            }
            if ((failed = append_xasr_token_text(text, runtime.tokens, fresh[i]))) return;
        }
    });
    if (!called) return std::unexpected(std::move(called.error()));
    if (failed) return std::unexpected(std::move(*failed));
    text_ = std::move(text);
    detokenized_ = tokens.size();
    undelivered_ += std::string_view(text_.text).substr(before);
    keep_sentence_end(text_.text);
    return {};
}

std::expected<std::string, std::string> XasrLiveDecoder::finish() {
    if (audio_.empty()) return delivered({});
    // A finish that failed padded already: more silence would decode as more audio.
    if (padded_end_ != dropped_samples_ + audio_.size()) {
        audio_.resize(audio_.size() + kXasrTailSilenceSamples, 0.0f);
        padded_end_ = dropped_samples_ + audio_.size();
    }
    const std::uint64_t total = dropped_samples_ + audio_.size();
    FirstFailure<std::string> run;
    run.take(ensure_features(xasr_fbank_frame_count(total)));
    while (run) {
        const auto decoded = run.then([&] {
            return lend([](XasrDecodeState& state, Runtime& runtime, const XasrFeatures& features) { return decode_xasr_chunk(state, runtime, features, true, {}); });
        });
        run.then([&] { return append_text(); });  // with the tokens a failed step left, even when no chunk was due
        if (!decoded || (*decoded == 0 && ends_sentence(text_.text))) break;
    }
    if (run) trim();
    return delivered(std::move(run).result());
}

std::expected<void, std::string> XasrLiveDecoder::query_decoder_state() {
    if (!state_) return terminated();
    return {};
}

std::expected<void, std::string> XasrLiveDecoder::return_to_start() {
    audio_.clear();
    features_.clear();
    text_ = {};
    undelivered_.clear();
    padded_end_.reset();
    buffered_frames_ = dropped_samples_ = dropped_frames_ = detokenized_ = 0;
    state_.reset();
    XasrDecodeState fresh;
    if (auto called = call_([&](Runtime& runtime) { fresh = init_xasr_decode_state(runtime); }); !called) return std::unexpected(std::move(called.error()));
    state_ = std::move(fresh);
    return {};
}

// One chunk window of zeros through the decoder, then back to the start.
std::expected<void, std::string> XasrLiveDecoder::warm_up() {
    std::uint64_t window = 0;
    bool overflows = false;
    FirstFailure<std::string> run;
    run.take(call_([&](Runtime& runtime) { overflows = __builtin_add_overflow(runtime.metadata.decode_chunk_len, kXasrChunkLookahead, &window); }));
    run.refuse_if(overflows, [] { return std::string("xasr chunk frame count overflows"); });
    if (window > 0) run.then([&] { return push(std::vector<float>(kXasrFbankHop * window + 120, 0.0f)); });
    if (!run) return std::move(run).failure();
    return return_to_start();
}

}  // namespace vestral::models::xasr_zipformer
