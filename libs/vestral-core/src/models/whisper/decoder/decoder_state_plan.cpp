/*
 * Works out how many positions and bytes the decoder's self-attention and cross-attention caches
 * take. From a pack, the metadata and tokenizer are read first, then the prompt length range is
 * derived, and the topology planner sizes the caches twice: once for the invocation with its exact
 * prompt, once for the session envelope with the longest prompt. Both plans come from one
 * descriptor function, so they share the same limits and formulas. Byte counts are built from
 * overflow-checked products, and a failed step returns an error in place of a plan.
 */
#include "models/whisper/decoder/decoder_state_plan.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "registry/kv_state.h"

namespace vestral::models::whisper {

namespace {

using registry::DecoderStateError;
constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::string_view kKvBytes = "whisper resident KV bytes";

std::unexpected<DecoderStateError> error(auto kind) { return std::unexpected(DecoderStateError{std::move(kind)}); }

// Products that must stay within the signed 64-bit range.
std::optional<std::uint64_t> signed_product(std::initializer_list<std::uint64_t> factors) {
    // Every factor and every partial product is held to the signed maximum, so the result can be
    // cast to a signed 64-bit size. An empty list gives 1.
    std::uint64_t out = 1;
    for (auto f : factors) {
        if (f > kMaxSigned || __builtin_mul_overflow(out, f, &out) || out > kMaxSigned) return std::nullopt;
    }
    return out;
}

// One plan, for the invocation (`envelope` none) or for the envelope (cross-attention widened
// to the persistent 256-frame stride).
std::expected<WhisperKvPlan, DecoderStateError> whisper_kv_plan_descriptor(const WhisperDecoderStateDims& dims, const DecoderInvocationShape* invocation,
                                                                          const DecoderSessionEnvelope* envelope) {
    // The invocation takes precedence when it is given; without it the envelope is dereferenced,
    // so one of the two must be non-null.
    const std::uint32_t rate = invocation ? invocation->sample_rate : envelope->sample_rate;
    const std::uint64_t samples = invocation ? invocation->samples : envelope->samples;
    const std::uint64_t S = invocation ? invocation->sequences : envelope->sequences;
    const auto& m = dims.metadata;
    if (rate != 16000) return error(DecoderStateError::UnsupportedSampleRate{16000, rate});
    // Each encoder position covers 320 samples: a context of 1500 gives 480000 samples, which is
    // 30 s at 16 kHz.
    const auto window = signed_product({m.encoder_context_length, 320});
    if (!window) return error(DecoderStateError::ArithmeticOverflow{"whisper fixed frontend sample window"});
    if (samples > *window) return error(DecoderStateError::InvocationSampleLimitExceeded{samples, *window});
    const std::uint64_t P = invocation ? dims.exact_prompt_tokens : dims.max_prompt_tokens;
    std::uint64_t C = 0;
    if (__builtin_add_overflow(m.encoder_context_length, 255, &C)) return error(DecoderStateError::ArithmeticOverflow{"whisper cross-KV frame alignment"});
    // Together with the 255 added above, this rounds up to a multiple of 256: 1500 becomes 1755,
    // then 6 * 256 = 1536. An exact multiple stays as it is.
    C = C / 256 * 256;
    const std::uint64_t ctx = m.decoder_context_length;
    // A prompt that fills the context is refused too, so at least one token is left to generate
    // and the subtractions below cannot wrap.
    if (ctx <= P) return error(DecoderStateError::Unavailable{fmt::format("whisper prompt {} exhausts decoder context {}", P, ctx)});
    // With a context of 448, a prompt of 4 leaves 444 and is capped at 256, while a prompt of 300
    // gets 148.
    const std::uint64_t G = std::min<std::uint64_t>(ctx - P, 256);
    if (auto fits = registry::check_prompt_generation_capacity(kWhisperSelfKvState, P, G, ctx); !fits) return std::unexpected(fits.error());
    // The last generated token is not fed back into the decoder, so it needs no row: 4 + 256 - 1 =
    // 259.
    const std::uint64_t N = P + G - 1;
    const auto U = signed_product({m.decoder_embedding_length, m.decoder_block_count, 2});
    // Width 384 with 4 layers gives U = 3072, so one sequence of 259 rows takes 2 * 259 * 3072 =
    // 1591296 bytes.
    const auto self_bytes = U ? signed_product({2, S, N, *U}) : std::nullopt;
    // A cross-attention row of every layer in the store's type, its blocks rounded up.
    const std::uint64_t block = static_cast<std::uint64_t>(ggml_blck_size(dims.cross_store));
    // For width 384, q8_0 has 12 blocks of 34 bytes, 408 bytes per layer, where f16 has 384 blocks
    // of 2 bytes, 768. Four layers in q8_0 make X = 1632.
    const auto X = signed_product({(m.decoder_embedding_length / block) + (m.decoder_embedding_length % block != 0),
                                   ggml_type_size(dims.cross_store), m.decoder_block_count});
    // The leading 2 counts keys and values; the element size is already in X. With X = 1632, 1500
    // frames and one sequence this is 4896000 bytes.
    const auto cross_bytes = X ? signed_product({2, *X, m.encoder_context_length, S}) : std::nullopt;
    if (!self_bytes || !cross_bytes) return error(DecoderStateError::ArithmeticOverflow{kKvBytes});
    auto kv = registry::self_cross_kv_states({kWhisperSelfKvState, N, ctx, *self_bytes}, {kWhisperCrossKvState, m.encoder_context_length, C, *cross_bytes});
    if (!kv) return std::unexpected(kv.error());
    auto& [self_kv, cross_kv] = *kv;
    // Only the envelope's plan is widened; the invocation's keeps the frames it really uses. In
    // the example above, 1536 frames take 5013504 bytes. The self-attention state is the same in
    // both cases.
    if (envelope && !invocation) {
        // The persistent cache keeps one 256-frame aligned stride per layer.
        const auto widened = signed_product({2, *X, C, S});
        if (!widened) return error(DecoderStateError::ArithmeticOverflow{kKvBytes});
        cross_kv.positions = C;
        cross_kv.hard_cap = C;
        cross_kv.bytes.resident = *widened;
        cross_kv.reason = "persistent cross-KV layer stride rounded to 256 frames";
    }
    return WhisperKvPlan{std::move(self_kv), std::move(cross_kv)};
}

}  // namespace

std::expected<registry::PlannedDecoderState, DecoderStateError> plan_whisper_decoder_topology(const WhisperDecoderStateDims& dims,
                                                                                            const DecoderInvocationShape& invocation,
                                                                                            const DecoderSessionEnvelope& envelope) {
    FirstFailure<DecoderStateError> plan;
    // The invocation's own limits first: audio past the 30 s window is refused as such, not as
    // lying outside the window's envelope.
    const WhisperKvPlan logical = plan.then([&] { return whisper_kv_plan_descriptor(dims, &invocation, nullptr); });
    // The sample rate has to match exactly, while samples and sequences may be equal to or below
    // the envelope's. The test is skipped once the invocation's plan has failed, so that earlier
    // error is the one returned.
    if (plan && (invocation.sample_rate != envelope.sample_rate || invocation.samples > envelope.samples || invocation.sequences > envelope.sequences)) {
        return error(DecoderStateError::InvocationOutsideEnvelope{});
    }
    const WhisperKvPlan reserve = plan.then([&] { return whisper_kv_plan_descriptor(dims, nullptr, &envelope); });
    // After a failure the two plans hold nothing usable, so this check must stay ahead of the sum.
    if (!plan) return plan.failure();
    return registry::state_footprint_sum(logical, reserve);
}

std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_whisper_decoder_state(
    const WhisperDecoderStatePlanRequest& request, const WhisperGgufMetadata& metadata, const WhisperTokenizer& tokenizer) {
    using P = registry::DecoderStatePlanningError;
    auto range = whisper_prompt_length_range(metadata, tokenizer, request.options, request.envelope.prompt_allowance);
    if (!range) return std::unexpected(P{P::PromptTokenCountUnavailable{kWhisperPlanningFamily, fmt_whisper_prompt_error(range.error())}});
    // The initial length sizes the invocation's plan and the maximum, which includes the
    // envelope's prompt allowance, sizes the reserve.
    const WhisperDecoderStateDims dims{metadata, range->initial, range->maximum, request.cross_store};
    return transform_error(plan_whisper_decoder_topology(dims, request.invocation, request.envelope),
                           [](DecoderStateError e) { return registry::topology_failed(kWhisperPlanningFamily, std::move(e)); });
}

std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_whisper_decoder_state_from_pack(
    const WhisperDecoderStatePlanRequest& request, const ggml_runtime::GgufMetadata& pack) {
    using P = registry::DecoderStatePlanningError;
    FirstFailure<P> read;
    const auto metadata = read.value([&] { return read_whisper_gguf_metadata(pack); },
                                     [](const auto& e) { return P{P::MetadataUnavailable{kWhisperPlanningFamily, e.to_string()}}; });
    // A tokenizer that cannot be loaded is reported as an unavailable prompt token count, since
    // the prompt's length is what it is needed for here.
    const auto tokenizer = read.value([&] { return load_whisper_gguf_tokenizer(pack); },
                                      [](const std::string& e) { return P{P::PromptTokenCountUnavailable{kWhisperPlanningFamily, e}}; });
    // Both results are dereferenced below, so neither may be used before this check.
    if (!read) return read.failure();
    return plan_whisper_decoder_state(request, *metadata, *tokenizer);
}

}  // namespace vestral::models::whisper
