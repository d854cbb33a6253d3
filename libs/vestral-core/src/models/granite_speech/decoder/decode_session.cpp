/*
 * Carries one request through prompt prefill and then one-token decoding, on the resident arena or
 * on a host cache as the session's `device_decode` says. The step adaptor dispatches: its first
 * successful call prefills, later calls decode the newest generated token. Both paths share the
 * session's position, span and prefilled flag, which the adaptor changes only after a graph run
 * has succeeded. The session must be reset between requests, because a prefilled one refuses
 * another prefill.
 */
#include "models/granite_speech/decoder/decode_session.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "host_memory/host_state_quote.h"
#include "models/granite_speech/decoder/session_graphs.h"
#include "models/granite_speech/decoder/prompt_rows.h"

namespace vestral::models::granite_speech {

using namespace ggml_runtime;
using GE = GraniteDecoderError;

namespace {

// Keeping the f32 count below 2^62 keeps its byte size in 64 bits: the largest allowed count, 2^62
// - 1, takes 2^64 - 4 bytes.
constexpr std::uint64_t kValueLimit = std::uint64_t{1} << 62;

// 2 × layers planes of span × kv_heads × head_dim f32, plus one vector header per plane.
std::expected<std::uint64_t, GE> quote_host_kv_bytes(const GraniteDecoderConfig& c, std::uint64_t span) {
    const auto overflow = [] { return std::unexpected(GE::shape("granite host KV quoted bytes overflowed")); };
    // A set top bit would be lost by the doubling on the next line, so it is refused first.
    if (c.num_hidden_layers >> 63) return overflow();
    const std::uint64_t planes = 2 * c.num_hidden_layers;
    std::uint64_t values = 0, payload = 0, headers = 0, bytes = 0;
    // The product is built one factor at a time and stops at the first overflow. With 2 layers,
    // span 10, 4 KV heads and head_dim 8 it is 4 × 10 × 4 × 8 = 1280 values, or 5120 payload bytes
    // before the plane headers.
    if (__builtin_mul_overflow(planes, span, &values) || __builtin_mul_overflow(values, c.num_key_value_heads, &values) ||
        __builtin_mul_overflow(values, c.head_dim, &values) || values >= kValueLimit) {
        return overflow();
    }
    if (__builtin_mul_overflow(values, std::uint64_t{4}, &payload) || __builtin_mul_overflow(planes, kGraniteHostKvSlotBytes, &headers) ||
        __builtin_add_overflow(payload, headers, &bytes)) {
        return overflow();
    }
    return bytes;
}

// Describes a decoder error as the message of step `step_index`.
auto at_step(std::size_t step_index) {
    return [step_index](const GE& e) { return fmt::format("granite-speech {} decoder step {}: {}", "audio", step_index, e.to_string()); };
}

host_memory::HostBuildFailure build_failure(std::string detail) { return host_memory::HostBuildFailure{std::move(detail)}; }

// The host cache admitted for `logical_span` positions, then filled by the prompt's rows.
std::expected<GraniteStepOutput, GE> granite_embedding_prefill(GraniteDecodeSession& s, std::span<const float> embeddings, std::uint64_t n_tokens,
                                                               std::uint64_t logical_span) {
    const GraniteDecoderConfig& c = s.config;
    // The request's shape checks and the cache's quote, in order; the first failure decides.
    FirstFailure<GE> ready;
    // The arguments of `require` are evaluated even when an earlier check has failed, so none of
    // them may depend on that check having passed.
    ready.require(!s.prefilled, GE::shape("granite decode session already prefilled"));
    ready.require(n_tokens != 0, GE::shape("prefill n_tokens must be non-zero"));
    std::uint64_t expected = 0;
    // The overflow test comes first, so a wrapped product is not compared with the real size. With
    // hidden_size 4 and 3 tokens, 12 floats are expected.
    ready.require(!__builtin_mul_overflow(c.hidden_size, n_tokens, &expected) && embeddings.size() == expected,
                  GE::shape(fmt::format("prefill embeddings has {} values, expected {}x{}", embeddings.size(), n_tokens, c.hidden_size)));
    ready.require(n_tokens <= logical_span,
                  GE::shape(fmt::format("granite prefill requires {} KV positions, exceeding logical span {}", n_tokens, logical_span)));
    const std::uint64_t bytes = ready.take([&] { return quote_host_kv_bytes(c, logical_span); });
    const auto detail = [](const auto& failure) { return GE::shape(failure.detail); };
    auto quote = ready.value([&] { return host_memory::new_host_state_quote("granite-speech.decoder.host-self-kv", bytes, bytes); }, detail);
    auto admitted = ready.value(
        [&] {
            return host_memory::admit_host_state(
                *quote,
                [&] {
                    // Allocation runs inside the admission, which is handed the quote for the same
                    // span and geometry.
                    return transform_error(allocate_granite_host_kv_layers(c.num_hidden_layers, logical_span, c.num_key_value_heads, c.head_dim),
                                           build_failure);
                },
                [](const GraniteHostKvCache& cache) {
                    // Measures what the allocated cache really holds; the one figure fills both
                    // halves of the pair, as `bytes` does in the quote.
                    return transform_value(transform_error(granite_host_kv_capacity(cache), build_failure),
                                           [](std::uint64_t retained) { return std::pair{retained, retained}; });
                });
        },
        detail);
    if (!ready) return std::move(ready).failure();
    // The prompt's rows go into the newly admitted cache while `admitted` still owns it. The
    // session takes it over below only once the prefill has succeeded.
    auto out = granite_session_prefill(s, embeddings, n_tokens, admitted->state);
    if (!out) return out;  // the new cache goes with `admitted`
    s.host_kv.reset();
    s.host_kv.emplace(std::move(*admitted));
    return out;
}

// Makes the resident arena exist with exactly `capacity` positions; a new one drops the reusable graph.
std::expected<void, GE> ensure_granite_resident_kv(GraniteDecodeSession& s, std::uint64_t capacity) {
    // Both tests are needed: after a failed build the old capacity number is still stored although
    // the arena is gone. The match is exact, so a request for 512 positions rebuilds an arena of
    // 1024.
    if (s.resident && s.resident_capacity == capacity) return {};
    // The reusable graph is built on the arena's planes, so it has to go before them.
    s.reuse.reset();
    s.resident.reset();
    const GraniteDecoderConfig& c = s.config;
    auto arena = nn::build_resident_kv_cache(*s.runner, c.num_hidden_layers, c.head_dim, capacity, c.num_key_value_heads, 1, "granite_resident_kv",
                                             KvElementType::F32, KvElementType::F32);
    if (!arena) return std::unexpected(GE::ggml("resident_kv_arena_alloc", arena.error()));
    s.resident.emplace(std::move(*arena));
    s.resident_capacity = capacity;
    // Counts successful builds only, as a failed one has already returned.
    ++s.resident_builds;
    return {};
}

}  // namespace

// Clearing `prefilled` is what lets the next request in, since both prefill paths refuse a session
// where it is set.
void reset_granite_decode_session(GraniteDecodeSession& s) {
    s.host_kv.reset();
    s.position = 0;
    s.prefilled = false;
    s.logical_span = 0;
    s.last_evidence.reset();
}

// The mapped embedding is kept by reference like the session and must outlive the adaptor too; the
// prompt ids and audio rows are moved in and owned.
GraniteAudioDecoderStep::GraniteAudioDecoderStep(GraniteDecodeSession& session, const decoding::MappedTokenEmbedding& host_embedding,
                                                 std::vector<std::int32_t> prompt_ids, std::vector<float> audio_rows, std::uint64_t logical_span,
                                                 std::uint64_t resident_capacity)
    : session_(session),
      host_embedding_(host_embedding),
      prompt_ids_(std::move(prompt_ids)),
      audio_rows_(std::move(audio_rows)),
      logical_span_(logical_span),
      resident_capacity_(resident_capacity) {}

// Passes on the logits and the device's pick but not the evidence, which the loop collects through
// take_step_correctness_record.
decoding::Seq2SeqStepResult GraniteAudioDecoderStep::run_decoder_step(const decoding::Seq2SeqStepInput& input) {
    return transform_value(transform_error(step(input.prompt_tokens, input.generated_tokens, input.step_index),
                                           &decoding::Seq2SeqGreedyDecodeError::decoder_step_failed),
                           [](GraniteStepOutput out) { return decoding::Seq2SeqStepLogits{std::move(out.logits), out.top1}; });
}

// The exchange empties the slot, so one step's evidence is handed out once and a second call
// before the next step gives nullopt.
std::optional<GraphLifecycleEvidence> GraniteAudioDecoderStep::take_step_correctness_record() { return std::exchange(session_.last_evidence, std::nullopt); }

std::expected<GraniteStepOutput, std::string> GraniteAudioDecoderStep::step(std::span<const std::uint32_t> prompt, std::span<const std::uint32_t> generated,
                                                                            std::size_t step_index) {
    // The adaptor's own flag, not the session's, chooses the branch. It stays false after a failed
    // prefill, so the next call takes the prefill branch again.
    if (prefilled_) return decode(generated, step_index);
    // The prefill uses the stored ids, so the loop's prompt has to be the same sequence; a
    // different length fails as well.
    if (!std::ranges::equal(prompt, prompt_ids_, [](std::uint32_t a, std::int32_t b) { return a == static_cast<std::uint32_t>(b); })) {
        return std::unexpected(std::string("granite-speech initial prompt tokens changed before prefill"));
    }
    // The device path's errors get their step prefix here. The host path adds its own, because a
    // failed splice has a different wording.
    auto out = session_.device_decode ? transform_error(device_prefill(), at_step(step_index)) : host_prefill(step_index);
    if (!out) return out;
    GraniteDecodeSession& s = session_;
    s.last_evidence = out->evidence;
    // Position counts the cached tokens, so after the prefill it equals the prompt length and is
    // also the index the next token is written to.
    s.position = prompt_ids_.size();
    s.logical_span = logical_span_;
    s.prefilled = prefilled_ = true;
    return out;
}

std::expected<GraniteStepOutput, GE> GraniteAudioDecoderStep::device_prefill() {
    GraniteDecodeSession& s = session_;
    const std::vector<std::uint64_t> audio = granite_audio_positions(prompt_ids_);
    const std::uint64_t n = prompt_ids_.size(), hidden = s.config.hidden_size;
    // The audio placeholder is allowed whatever the vocabulary size, as its row comes from the
    // projector. The unsigned cast turns a negative id into a huge one: -1 becomes 4294967295.
    const auto in_vocabulary = [&](std::int32_t id) { return id == GRANITE_AUDIO_TOKEN_ID || static_cast<std::uint32_t>(id) < s.vocab_size; };
    FirstFailure<GE> ready;
    ready.require(!s.prefilled, GE::shape("granite decode session already prefilled"));
    // Covers both ends in one unsigned comparison: an empty prompt wraps to 2^64 - 1 and is
    // refused, while a prompt that exactly fills the span passes.
    ready.require(n - 1 < logical_span_, GE::shape("granite device prompt token span is invalid"));
    // A zero width short-circuits ahead of the modulo here and ahead of the division in the next
    // check. With hidden 4, 12 floats make 3 rows and need 3 placeholders.
    ready.require(hidden != 0 && audio_rows_.size() % hidden == 0, GE::shape("granite device prompt audio row width mismatch"));
    // The placeholders' own positions are ascending and inside the prompt: only their count can be off.
    ready.require(hidden == 0 || audio_rows_.size() / hidden == audio.size(), GE::shape("granite device prompt audio positions are invalid"));
    ready.require(std::ranges::all_of(prompt_ids_, in_vocabulary), GE::shape("granite device prompt token id exceeds vocabulary"));
    ready.then([&] { return ensure_granite_resident_kv(s, resident_capacity_); });
    return and_then(std::move(ready).result(), [&] { return run_granite_seed_prefill(s, prompt_ids_, audio_rows_, audio); });
}

std::expected<GraniteStepOutput, std::string> GraniteAudioDecoderStep::host_prefill(std::size_t step_index) {
    // The whole prompt is turned into embedding rows on the host before the cache is admitted, so
    // a splice failure is reported without any allocation of KV planes.
    auto rows = splice_granite_prompt_embeddings(prompt_ids_, host_embedding_, audio_rows_, session_.config.hidden_size);
    if (!rows) return std::unexpected(fmt::format("granite-speech audio decoder step {} prompt embedding fallback failed: {}", step_index, rows.error()));
    return transform_error(granite_embedding_prefill(session_, *rows, prompt_ids_.size(), logical_span_), at_step(step_index));
}

std::expected<GraniteStepOutput, std::string> GraniteAudioDecoderStep::decode(std::span<const std::uint32_t> generated, std::size_t step_index) {
    GraniteDecodeSession& s = session_;
    const std::uint64_t g = generated.size(), p = s.position;
    // The newest token is not cached yet, hence the minus one. For a 5-token prompt the first
    // decode sees g = 1 and p = 5, the next g = 2 and p = 6; repeating or skipping a step breaks
    // the equality. The zero test also protects `generated.back()` below.
    if (g == 0 || p != prompt_ids_.size() + g - 1) {
        return std::unexpected(fmt::format("granite-speech decoder step {} out of incremental order: cached {} positions, {} generated tokens, prompt {}",
                                           step_index, p, g, prompt_ids_.size()));
    }
    const std::uint32_t t = generated.back();
    // The host path gathers its row first; a failed gather comes before the session's checks.
    std::vector<float> row;
    if (!s.device_decode) {
        const std::uint32_t ids[] = {t};
        auto gathered = decoding::gather_mapped_token_embeddings(host_embedding_, ids);
        if (!gathered) {
            return std::unexpected(fmt::format("granite-speech audio decoder step {} token embedding gather failed: {}", step_index, gathered.error().to_string()));
        }
        row = std::move(*gathered);
    }
    FirstFailure<GE> ready;
    ready.refuse_if(!s.prefilled, [] { return GE::shape("granite decode session must be prefilled before decode_step"); });
    // `p` is the index about to be written, so it must be strictly below the span: a span of 8
    // allows positions 0 to 7.
    ready.refuse_if(p >= s.logical_span, [&] { return GE::shape(fmt::format("granite decode position {} exceeds logical KV span {}", p, s.logical_span)); });
    if (s.device_decode) {
        ready.refuse_if(t >= s.vocab_size, [&] { return GE::shape(fmt::format("granite token id {} exceeds vocabulary {}", t, s.vocab_size)); });
        // Separate from the vocabulary check, since an id of 2^31 or more turns negative as i32
        // even if the vocabulary were that large.
        ready.refuse_if(static_cast<std::int32_t>(t) < 0, [&] { return GE::shape(fmt::format("granite token id {} does not fit i32", t)); });
    } else {
        ready.refuse_if(row.size() != s.config.hidden_size, [&] {
            return GE::shape(fmt::format("granite decode embedding row has {} values, expected {}", row.size(), s.config.hidden_size));
        });
    }
    auto out = and_then(std::move(ready).result(), [&] { return s.device_decode ? run_granite_reusable_decode_step(s, t) : run_granite_host_kv_decode_step(s, row); });
    if (!out) return std::unexpected(at_step(step_index)(out.error()));
    s.last_evidence = out->evidence;
    // Advances only on success, so after a failed step the order check above still accepts the
    // same generated list.
    ++s.position;
    return std::move(*out);
}

}  // namespace vestral::models::granite_speech
