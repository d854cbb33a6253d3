// The live decoder fed in random pieces gives the utterance's text; frames are computed only once
// complete, a chunk is decoded once its window is buffered, a NaN push appends nothing, a long
// stream holds only what its last push decoded, warm-up leaves the decoder at its start, and a
// failed runtime call loses the decode state until a reset, while a push or a finish retried after
// a failed job still gives every word once, a failed text job leaves the text as it was, and a job
// that keeps failing holds three chunk windows, the tokens after those let go timed after them and
// decoded as a fresh stream starting there would, the first of them starting a word.
// The streaming executor starts such a decoder over a runtime owner's actor, for its own adapter
// and no phrases.
#include <limits>
#include <random>

#include "arch/builtin_inventory.h"
#include "checkpoint_fixture.h"
#include "models/xasr_zipformer/executor/executor.h"
#include "models/xasr_zipformer/executor/live_decoder.h"
#include "models/xasr_zipformer/executor/utterance.h"
#include "registry/native_execution_services.h"

namespace vestral::models::xasr_zipformer {
namespace {

class LiveDecoder : public test::TorchFolder {
protected:
    void SetUp() override {
        test::TorchFolder::SetUp();
        if (IsSkipped()) return;
        auto source = ggml_runtime::open_runtime_source(test::imported_pack("f32"));
        ASSERT_TRUE(source);
        auto opened = quote_xasr_pack(*source);
        ASSERT_TRUE(opened) << opened.error();
        auto built = build_xasr_prepared_runtime(*opened, *source, ggml_runtime::GraphBackendKind::Cpu);
        ASSERT_TRUE(built) << built.error();
        runtime.emplace(std::move(*built));
    }
    // A decoder whose jobs run on this thread; while `down` is set, and for call number `gone`, the
    // call fails as a gone actor's would. Call number `refused`, and every call while `refusing` is
    // set, runs against a runtime whose feature width fits nothing and whose token table keeps only
    // its first `kept_pieces` pieces, so that a chunk job fails on its first check and a text job
    // at its first token past them.
    std::unique_ptr<XasrLiveDecoder> opened() {
        auto live = XasrLiveDecoder::open([this](const std::function<void(XasrZipformerPreparedRuntime&)>& job) -> std::expected<void, std::string> {
            ++calls;
            if (down || calls == gone) return std::unexpected(std::string("pinned runtime actor worker terminated"));
            if (calls != refused && !refusing) {
                job(*runtime);
                return {};
            }
            std::vector<std::string> pieces = runtime->tokens.pieces;
            runtime->tokens.pieces.resize(std::min(kept_pieces, pieces.size()));
            ++runtime->metadata.feature_dim;
            job(*runtime);
            --runtime->metadata.feature_dim;
            runtime->tokens.pieces = std::move(pieces);
            return {};
        });
        EXPECT_TRUE(live) << (live ? "" : live.error());
        return live ? std::move(*live) : nullptr;
    }
    // Around a gap at chunk kGapChunk of the clip twice over: the first `before` samples decode
    // `decoded_before` chunks, then while the job fails the push up to `let_go` lets go of every
    // chunk before the gap's.
    struct GapPushes {
        std::size_t before = 0, let_go = 0;
    };
    GapPushes gap_pushes(std::uint64_t decoded_before) const {
        const std::uint64_t chunk = runtime->metadata.decode_chunk_len, window = chunk + kXasrChunkLookahead;
        const auto completing = [](std::uint64_t rows) { return kXasrFbankHop * (rows - 1) + 280; };  // the samples that complete `rows` rows
        return {decoded_before == 0 ? 0 : completing(window + (decoded_before - 1) * chunk), completing(3 * window - 1 + kGapChunk * chunk)};
    }
    static constexpr std::uint64_t kGapChunk = 2;  // where the reference's road starts afresh
    static std::vector<float> twice_over() {
        const std::vector<float>& once = test::reference()["utt.samples"].values;
        std::vector<float> samples(once);
        samples.insert(samples.end(), once.begin(), once.end());
        return samples;
    }
    // The samples after `let_go` and the silence a finish adds, to be decoded through chunks of
    // full windows alone.
    static std::vector<float> after_gap(const std::vector<float>& samples, std::size_t let_go) {
        std::vector<float> rest(samples.begin() + static_cast<std::ptrdiff_t>(let_go), samples.end());
        rest.resize(rest.size() + kXasrTailSilenceSamples, 0.0f);
        return rest;
    }

    std::optional<XasrZipformerPreparedRuntime> runtime;
    bool down = false, refusing = false;
    std::uint64_t calls = 0, refused = 0, gone = 0;
    std::size_t kept_pieces = 0;
};

// The feature rows that `samples` pushed samples complete: frame n reads up to sample 160 n + 279.
std::uint64_t complete_rows(std::uint64_t samples) { return samples < 280 ? 0 : (samples - 280) / kXasrFbankHop + 1; }

// The encoder frames each chunk of a decode gave, as every chunk gives alike.
std::uint64_t frames_per_chunk(const XasrDecodeState& decoded) {
    const std::uint64_t chunks = std::max<std::uint64_t>(decoded.chunk_index, 1);
    EXPECT_GT(decoded.chunk_index, 0u);
    EXPECT_EQ(decoded.encoder_frames % chunks, 0u);
    return decoded.encoder_frames / chunks;
}

TEST_F(LiveDecoder, RandomPushSizesGiveTheUtteranceText) {
    const std::vector<float>& samples = test::reference()["utt.samples"].values;
    auto whole = transcribe_xasr_utterance(*runtime, samples, false);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_FALSE(whole->text.empty());
    std::mt19937 rng(7);
    for (int round = 0; round < 2; ++round) {
        auto live = opened();
        std::string text;
        for (std::size_t at = 0; at < samples.size();) {
            const std::size_t n = std::min<std::size_t>(samples.size() - at, rng() % 3000 + 1);
            auto added = live->push(std::span(samples).subspan(at, n));
            ASSERT_TRUE(added) << added.error();
            text += *added;
            at += n;
        }
        auto rest = live->finish();
        ASSERT_TRUE(rest) << rest.error();
        EXPECT_EQ(text + *rest, whole->text) << round;
    }
}

// A stream of many utterances: the text is the whole audio's, the tokens each push leaves held are
// the ones it delivered, in the whole decode's order, and of the text only its last bytes stay.
TEST_F(LiveDecoder, ALongStreamHoldsOnlyWhatItsLastPushDecoded) {
    const std::vector<float>& utterance = test::reference()["utt.samples"].values;
    std::vector<float> samples;
    for (int i = 0; i < 12; ++i) {
        samples.insert(samples.end(), utterance.begin(), utterance.end());
        samples.resize(samples.size() + 4'000 * i, 0.0f);
    }
    auto whole_text = transcribe_xasr_utterance(*runtime, samples, false);
    auto whole = decode_xasr_utterance(*runtime, samples);
    ASSERT_TRUE(whole_text && whole);
    const std::vector<std::uint32_t>& tokens = whole->emissions.tokens;

    auto live = opened();
    std::mt19937 rng(11);
    std::string text;
    std::size_t delivered = 0, most_held = 0;
    for (std::size_t at = 0; at < samples.size();) {
        const std::size_t n = std::min<std::size_t>(samples.size() - at, rng() % 6000 + 1);
        auto added = live->push(std::span(samples).subspan(at, n));
        ASSERT_TRUE(added) << added.error();
        text += *added;
        at += n;
        const std::vector<std::uint32_t>& held = live->decode_state()->emissions.tokens;
        ASSERT_LE(delivered + held.size(), tokens.size()) << at;
        ASSERT_TRUE(std::equal(held.begin(), held.end(), tokens.begin() + static_cast<std::ptrdiff_t>(delivered))) << at;
        delivered += held.size();
        most_held = std::max(most_held, held.size());
    }
    auto rest = live->finish();
    ASSERT_TRUE(rest) << rest.error();
    text += *rest;
    EXPECT_EQ(text, whole_text->text);
    EXPECT_GT(delivered, 10 * most_held);
    EXPECT_TRUE(live->decode_state()->emissions.tokens.empty());
    EXPECT_EQ(live->text_state().text, text.substr(text.size() - std::min<std::size_t>(text.size(), 3)));
}

TEST_F(LiveDecoder, FramesChunksRefusalsAndWarmUp) {
    auto live = opened();
    const std::uint64_t opening = calls;
    EXPECT_EQ(live->finish().value(), "");
    EXPECT_EQ(calls, opening);  // nothing to finish: the runtime is not asked
    const std::vector<float> quiet(7'320, 0.001f);
    ASSERT_TRUE(live->push(std::span(quiet).first(279)));
    EXPECT_EQ(live->decode_state()->chunk_index, 0u);
    EXPECT_EQ(calls, opening);  // no complete frame yet
    // 280 samples complete frame 0; 7,320 complete the 45 frames of the first window.
    ASSERT_TRUE(live->push(std::span(quiet).subspan(279, 1)));
    ASSERT_TRUE(live->push(std::span(quiet).subspan(280, 7'320 - 281)));
    EXPECT_EQ(live->decode_state()->chunk_index, 0u);
    ASSERT_TRUE(live->push(std::span(quiet).last(1)));
    EXPECT_EQ(live->decode_state()->chunk_index, 1u);
    const std::vector<float> nan{0.0f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(live->push(nan).error(), "xasr streaming requires finite audio samples");

    const std::vector<float>& samples = test::reference()["utt.samples"].values;
    auto talking = opened();
    ASSERT_TRUE(talking->push(samples));
    ASSERT_FALSE(talking->decode_state()->emissions.tokens.empty());

    ASSERT_TRUE(talking->warm_up());
    EXPECT_TRUE(talking->text_state().text.empty());
    EXPECT_EQ(talking->decode_state()->chunk_index, 0u);
    EXPECT_TRUE(talking->decode_state()->emissions.tokens.empty());
}

// A call that fails loses the decode state it carried: pushes that complete a frame and finishes
// then fail as terminated until a reset gets a fresh state.
TEST_F(LiveDecoder, AFailedRuntimeCallLosesTheStateUntilAReset) {
    const std::vector<float>& samples = test::reference()["utt.samples"].values;
    auto live = opened();
    down = true;
    EXPECT_EQ(live->push(std::span(samples).first(8'000)).error(), "pinned runtime actor worker terminated");
    EXPECT_FALSE(live->decode_state());
    down = false;
    const std::string terminated(kXasrActorTerminated);
    EXPECT_EQ(live->push(std::span(samples).subspan(8'000, 400)).error(), terminated);
    EXPECT_EQ(live->finish().error(), terminated);
    ASSERT_TRUE(live->return_to_start());
    auto whole = transcribe_xasr_utterance(*runtime, samples, false);
    ASSERT_TRUE(whole) << whole.error();
    auto pushed = live->push(samples);
    auto rest = live->finish();
    ASSERT_TRUE(pushed && rest) << (pushed ? rest.error() : pushed.error());
    EXPECT_EQ(*pushed + *rest, whole->text);
}

// Until a reset nothing decodes the audio of pushes after the state was lost: however long they
// go on, they hold none of it.
TEST_F(LiveDecoder, PushesAfterALostStateHoldNoAudio) {
    const std::vector<float>& samples = test::reference()["utt.samples"].values;
    auto live = opened();
    down = true;
    ASSERT_FALSE(live->push(std::span(samples).first(8'000)));
    down = false;
    const std::size_t held = live->held_samples();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(live->push(std::span(samples).subspan(8'000, 4'000)).error(), kXasrActorTerminated);
    }
    EXPECT_EQ(live->held_samples(), held);
}

// A finish whose chunk or text job fails once, after earlier chunks of it gave text: a second
// finish still gives the words of the whole utterance, each once.
TEST_F(LiveDecoder, AFinishRetriedAfterAFailedJobKeepsEveryWord) {
    const std::vector<float>& samples = test::reference()["utt.samples"].values;
    auto whole = transcribe_xasr_utterance(*runtime, samples, false);
    ASSERT_TRUE(whole) << whole.error();
    bool collected_before_failing = false;
    for (std::uint64_t job = 1; job <= 8; ++job) {
        SCOPED_TRACE(job);
        auto live = opened();
        auto pushed = live->push(samples);
        ASSERT_TRUE(pushed) << pushed.error();
        std::string text = *pushed;
        const std::size_t held = live->decode_state()->emissions.tokens.size();
        refused = calls + job;
        auto rest = live->finish();
        if (!rest) {
            collected_before_failing |= live->decode_state()->emissions.tokens.size() > held;
            rest = live->finish();
        }
        refused = 0;
        ASSERT_TRUE(rest) << rest.error();
        EXPECT_EQ(text + *rest, whole->text);
    }
    EXPECT_TRUE(collected_before_failing);
}

// A push whose chunk or text job fails once keeps its audio: the pushes after it still give the
// words of the whole utterance, each once.
TEST_F(LiveDecoder, APushAfterAFailedJobKeepsEveryWord) {
    const std::vector<float>& samples = test::reference()["utt.samples"].values;
    auto whole = transcribe_xasr_utterance(*runtime, samples, false);
    ASSERT_TRUE(whole) << whole.error();
    bool failed = false;
    for (std::uint64_t job = 1; job <= 8; ++job) {
        SCOPED_TRACE(job);
        auto live = opened();
        refused = calls + job;
        std::string text;
        for (std::size_t at = 0; at < samples.size(); at += 4'000) {
            auto added = live->push(std::span(samples).subspan(at, std::min<std::size_t>(4'000, samples.size() - at)));
            failed |= !added;
            text += added.value_or("");
        }
        refused = 0;
        auto rest = live->finish();
        ASSERT_TRUE(rest) << rest.error();
        EXPECT_EQ(text + *rest, whole->text);
    }
    EXPECT_TRUE(failed);
}

// A chunk job that keeps failing holds what it was given for the next push, but once three chunk
// windows wait the oldest go undecoded: however long it fails, the stream holds no more than a
// working one and three windows, and once the job works again the pushes decode.
TEST_F(LiveDecoder, AChunkJobThatKeepsFailingHoldsAtMostThreeWindows) {
    const std::vector<float>& samples = test::reference()["utt.samples"].values;
    const std::size_t window = runtime->metadata.decode_chunk_len + kXasrChunkLookahead;
    struct Held {
        std::size_t samples = 0, rows = 0;
    };
    // The most held after any of 60 pushes of 2,000 samples, the job failing once the first
    // window is complete.
    const auto most_held = [&](bool failing) {
        auto live = opened();
        refusing = failing;
        Held most;
        for (int i = 0; i < 60; ++i) {
            auto pushed = live->push(std::span(samples).first(2'000));
            if (failing && i >= 3) {
                EXPECT_EQ(pushed ? "" : pushed.error(), "xasr encoder graph shape error: feature_dim 80 does not match metadata 81") << i;
            } else {
                EXPECT_TRUE(pushed) << i;
            }
            most = {std::max(most.samples, live->held_samples()), std::max(most.rows, live->held_rows())};
        }
        refusing = false;
        const std::uint64_t decoded = live->decode_state()->chunk_index;
        EXPECT_TRUE(live->push(samples));
        EXPECT_GT(live->decode_state()->chunk_index, decoded + 1);
        return most;
    };
    const Held working = most_held(false), failing = most_held(true);
    EXPECT_LE(failing.rows, working.rows + 3 * window);
    EXPECT_LE(failing.samples, working.samples + 3 * window * kXasrFbankHop);
}

// A text job that fails, part way through its tokens or as a call, leaves the stream's text as it
// was, and the finish after it gives the whole text, the blank before a word included. Part way:
// the push's text job keeps the table up to its first token's piece, which has text, and fails at
// a later token past it. As a call: the push's first token starts a word after the first push's.
TEST_F(LiveDecoder, AFailedTextJobLeavesTheTextAsItWas) {
    const std::vector<float>& samples = test::reference()["utt.samples"].values;
    auto whole = decode_xasr_utterance(*runtime, samples);
    auto whole_text = transcribe_xasr_utterance(*runtime, samples, false);
    ASSERT_TRUE(whole && whole_text);
    const std::vector<std::uint32_t>& tokens = whole->emissions.tokens;
    const std::vector<std::uint64_t>& frames = whole->emissions.frames;
    // The samples that complete every chunk before the first of a word's tokens past the first.
    const std::uint64_t chunk = runtime->metadata.decode_chunk_len, chunk_frames = frames_per_chunk(*whole);
    const auto chunk_of = [&](std::size_t token) { return frames[token] / chunk_frames; };
    std::size_t word = 1;
    while (word < tokens.size() && (!runtime->tokens.pieces[tokens[word]].starts_with("\u2581") || chunk_of(word) == chunk_of(word - 1))) ++word;
    ASSERT_LT(word, tokens.size());
    const std::size_t before_word = kXasrFbankHop * (chunk_of(word) * chunk + kXasrChunkLookahead - 1) + 280;
    struct Case {
        std::string name;
        std::size_t first;  // the samples of a working push before the failing one
        bool part_way;
        std::string error;
    };
    const std::vector<Case> cases{{"part way", 0, true, "xasr-zipformer token id "},
                                  {"as a call", before_word, false, "pinned runtime actor worker terminated"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto live = opened();
        auto first = live->push(std::span(samples).first(c.first));
        ASSERT_TRUE(first) << first.error();
        if (c.first > 0) {
            ASSERT_FALSE(first->empty());
        }
        const std::size_t held = live->decode_state()->emissions.tokens.size();
        ASSERT_LT(held, tokens.size());
        if (!c.part_way) {
            ASSERT_EQ(held, word);
        }
        kept_pieces = tokens[held] + 1;
        ASSERT_FALSE(xasr_tokens_to_text(runtime->tokens, std::span(tokens).subspan(held, 1)).value().empty());
        const XasrTokenTextState before = live->text_state();
        (c.part_way ? refused : gone) = calls + 2;  // after the push's chunk job
        auto second = live->push(std::span(samples).subspan(c.first));
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().starts_with(c.error)) << second.error();
        ASSERT_TRUE(live->decode_state());  // the chunk job had worked
        EXPECT_EQ(live->text_state().text, before.text);
        EXPECT_EQ(live->text_state().pending_blanks, before.pending_blanks);
        EXPECT_EQ(live->text_state().previous, before.previous);
        refused = gone = 0;
        auto rest = live->finish();
        ASSERT_TRUE(rest) << rest.error();
        EXPECT_EQ(*first + *rest, whole_text->text);
    }
}

// Chunks let go behind a failing job still count as audio: the tokens decoded after them are timed
// at or after their end, within the audio pushed.
TEST_F(LiveDecoder, TokensAfterChunksLetGoAreTimedAfterThem) {
    const std::vector<float>& samples = test::reference()["utt.samples"].values;
    auto whole = decode_xasr_utterance(*runtime, samples);
    ASSERT_TRUE(whole) << whole.error();
    const std::uint64_t chunk = runtime->metadata.decode_chunk_len, chunk_frames = frames_per_chunk(*whole);
    auto live = opened();
    refusing = true;
    const std::vector<float> quiet(2'000, 0.0f);
    std::uint64_t pushed = 0;
    for (int i = 0; i < 80; ++i, pushed += quiet.size()) static_cast<void>(live->push(quiet));
    refusing = false;
    ASSERT_EQ(live->decode_state()->chunk_index, 0u);
    // The row after the chunks let go.
    const std::uint64_t let_go_end = complete_rows(pushed) - live->held_rows() + live->decode_state()->cursor;
    ASSERT_GT(let_go_end, 10 * chunk);
    ASSERT_TRUE(live->push(samples));
    const std::vector<std::uint64_t>& frames = live->decode_state()->emissions.frames;
    ASSERT_FALSE(frames.empty());
    EXPECT_GE(frames.front() * chunk / chunk_frames, let_go_end);
    EXPECT_LT(frames.back() * chunk / chunk_frames, complete_rows(pushed + samples.size()));
}

// Chunks let go leave a gap in the audio: whether or not chunks were decoded before it, which keep
// their tokens, the chunks after it decode as a fresh stream starting there would, their tokens
// timed after the audio let go; against the reference's road over the clip twice over, started
// afresh at the gap's chunk.
TEST_F(LiveDecoder, ChunksAfterAGapDecodeAsAFreshStreamStartingThere) {
    const std::vector<float> samples = twice_over();
    auto whole = decode_xasr_utterance(*runtime, samples);
    ASSERT_TRUE(whole) << whole.error();
    const test::SureTokens sure = test::sure_reference_tokens("gap.f16.", 2e-3);
    ASSERT_GT(sure.tokens, 50u);
    const std::uint64_t chunk_frames = frames_per_chunk(*whole);
    for (const std::uint64_t decoded_before : {0u, 1u}) {
        SCOPED_TRACE(decoded_before);
        auto live = opened();
        const auto [before, let_go] = gap_pushes(decoded_before);
        ASSERT_TRUE(live->push(std::span(samples).first(before)));
        ASSERT_EQ(live->decode_state()->chunk_index, decoded_before);
        const std::vector<std::uint32_t>& all = whole->emissions.tokens;
        const auto kept = std::ranges::count_if(whole->emissions.frames, [&](std::uint64_t f) { return f < decoded_before * chunk_frames; });
        EXPECT_EQ(live->decode_state()->emissions.tokens, std::vector<std::uint32_t>(all.begin(), all.begin() + kept));
        refusing = true;
        EXPECT_FALSE(live->push(std::span(samples).subspan(before, let_go - before)));
        refusing = false;
        ASSERT_EQ(live->decode_state()->skipped_chunks, kGapChunk - decoded_before);
        ASSERT_TRUE(live->push(after_gap(samples, let_go)));
        test::expect_reference_tokens(live->decode_state()->emissions, "gap.f16.", sure.tokens);
    }
}

// A gap in the audio ends a word: the first token after the chunks let go starts one though no
// piece carries a word mark, whether the text of the tokens before the gap was delivered or its
// job failed, so that they join the text with those after; with nothing before it, no blank
// leads the text; a piece with its own mark takes no second blank.
TEST_F(LiveDecoder, TheFirstTokenAfterAGapStartsAWord) {
    const std::vector<std::string> originals = runtime->tokens.pieces;
    const auto mark_pieces = [&](bool marked) {
        for (std::size_t i = 0; i < originals.size(); ++i) {
            if (originals[i].starts_with('<')) continue;
            runtime->tokens.pieces[i] = (marked ? "\u2581" : "") + std::string(1, static_cast<char>('a' + i % 26));
        }
    };
    const auto text_of = [&](std::span<const std::uint32_t> ids) { return xasr_tokens_to_text(runtime->tokens, ids).value(); };
    const std::vector<float> samples = twice_over();
    struct Case {
        std::string name;
        std::uint64_t decoded_before;
        bool text_job_fails;  // the text job of the tokens before the gap
        bool marked = false;  // every piece starts with a word mark
    };
    const std::vector<Case> cases{{"nothing before", 0, false},
                                  {"text delivered before", 1, false},
                                  {"text job failed before", 1, true},
                                  {"marked pieces, text delivered before", 1, false, true},
                                  {"marked pieces, text job failed before", 1, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mark_pieces(c.marked);
        auto live = opened();
        const auto [before, let_go] = gap_pushes(c.decoded_before);
        if (c.text_job_fails) gone = calls + 2;  // after the push's chunk job
        auto first = live->push(std::span(samples).first(before));
        gone = 0;
        EXPECT_EQ(first.has_value(), !c.text_job_fails);
        ASSERT_TRUE(live->decode_state());
        const std::vector<std::uint32_t> tokens_before = live->decode_state()->emissions.tokens;
        EXPECT_EQ(tokens_before.empty(), c.decoded_before == 0);
        refusing = true;
        EXPECT_FALSE(live->push(std::span(samples).subspan(before, let_go - before)));
        refusing = false;
        ASSERT_GT(live->decode_state()->skipped_chunks, 0u);
        auto rest = live->push(after_gap(samples, let_go));
        ASSERT_TRUE(rest) << rest.error();
        // The tokens held are those the last push delivered: before the gap's, when their text failed.
        const std::vector<std::uint32_t>& held = live->decode_state()->emissions.tokens;
        const std::size_t undelivered = c.text_job_fails ? tokens_before.size() : 0;
        ASSERT_GT(held.size(), undelivered);
        ASSERT_TRUE(std::equal(tokens_before.begin(), tokens_before.begin() + static_cast<std::ptrdiff_t>(undelivered), held.begin()));
        const std::string after = text_of(std::span(held).subspan(undelivered));
        ASSERT_FALSE(after.empty());
        const std::string expected = tokens_before.empty() ? after : text_of(tokens_before) + " " + after;
        EXPECT_EQ(first.value_or("") + *rest, expected);
    }
}

TEST_F(LiveDecoder, TheStreamingExecutorStartsOnlyItsOwnAdapterWithoutPhrases) {
    const registry::BuiltinExecutorPair executors = new_xasr_zipformer_executors();
    auto services = registry::build_native_execution_services();
    ASSERT_TRUE(services) << services.error().to_string();
    auto source = ggml_runtime::open_runtime_source(test::imported_pack("f32"));
    ASSERT_TRUE(source);
    const registry::AdapterRoute route = arch::adapter_route(*arch::find_builtin_descriptor("xasr-zipformer-transducer"));
    const std::string executor = "ggml executor 'xasr-zipformer.ggml-streaming-executor.v0' failed for adapter ";
    struct Case {
        std::string name;
        std::string adapter;
        std::optional<std::vector<std::string>> phrases;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {"another adapter", "ggml-family-moonshine-runtime-v1", std::nullopt,
         executor + "'ggml-family-moonshine-runtime-v1': xasr-zipformer streaming executor requires adapter "
                    "'ggml-family-xasr-zipformer-runtime-v1', got 'ggml-family-moonshine-runtime-v1'"},
        {"phrases", std::string(route.adapter_id), std::vector<std::string>{"vestral"},
         "phrase bias / hotword boosting is unsupported for adapter 'ggml-family-xasr-zipformer-runtime-v1' (family 'xasr-zipformer')"},
        {"an empty phrase list", std::string(route.adapter_id), std::vector<std::string>{}, std::nullopt},
    };
    const std::vector<float>& samples = test::reference()["utt.samples"].values;
    auto whole = transcribe_xasr_utterance(*runtime, samples, false);
    ASSERT_TRUE(whole) << whole.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        registry::StreamingSessionRequest request{.adapter_route = route, .session_id = "live", .architecture_id = "xasr-zipformer-transducer"};
        request.adapter_route.adapter_id = c.adapter;
        request.options.hotwords = c.phrases;
        request.pack = registry::PackHandle{registry::clone_runtime_source(*source), nullptr, nullptr};
        request.services = *services;
        auto started = executors.streaming->start_transducer_stream(request);
        if (c.error) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().to_string(), *c.error);
            continue;
        }
        ASSERT_TRUE(started) << started.error().to_string();
        ASSERT_TRUE(*started);
        auto pushed = (*started)->push(samples);
        auto rest = (*started)->finish();
        ASSERT_TRUE(pushed && rest) << (pushed ? rest.error() : pushed.error());
        EXPECT_EQ(*pushed + *rest, whole->text);
    }
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
