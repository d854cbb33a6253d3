/*
 * Works out how much self and cross cache a transcription needs. Audio samples give encoder
 * frames, frames and prompt length give a token budget, and the budget gives cache positions and
 * bytes. Planning from a pack first reads the hyperparameters and tokenizer from its metadata,
 * then joins the path that receives them ready made. That path measures the prompt once as it is
 * and once with room in reserve, and lets the envelope planner ask for a topology with either
 * length.
 */
#include "models/cohere/decoder_state_plan.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/checked_product.h"
#include "models/cohere/token_budget.h"
#include "registry/kv_state.h"

namespace vestral::models::cohere {
namespace {

using E = registry::DecoderStateError;
using P = registry::DecoderStatePlanningError;

constexpr std::string_view kFamily = "cohere-transcribe";

std::unexpected<E> unavailable(std::string reason) { return std::unexpected(E{E::Unavailable{std::move(reason)}}); }
std::unexpected<E> stft(std::string framer) { return unavailable(fmt::format("cohere STFT shape is invalid: {}", framer)); }
std::unexpected<E> bytes_overflow() { return std::unexpected(E{E::ArithmeticOverflow{"cohere resident KV bytes"}}); }

// Byte counts stay within a signed 64-bit count.
std::optional<std::uint64_t> product(std::initializer_list<std::uint64_t> factors) { return checked_product_below(factors, std::uint64_t{1} << 63); }

std::unexpected<P> prompt_unavailable(std::string reason) { return std::unexpected(P{P::PromptTokenCountUnavailable{kFamily, std::move(reason)}}); }

}  // namespace

// Follows the length of the audio through the framing and the eightfold reduction without touching
// any samples. The rate must equal the model's, as nothing is resampled here.
std::expected<std::uint64_t, E> cohere_encoder_frame_count(const CohereHyperparameters& h, std::uint64_t samples, std::uint32_t sample_rate) {
    if (sample_rate != h.sample_rate) return unavailable(E{E::UnsupportedSampleRate{h.sample_rate, sample_rate}}.to_string());
    if (h.n_fft == 0 || h.hop_length == 0) return stft(fmt::format("stft framer geometry is invalid: n_fft={}, hop={}", h.n_fft, h.hop_length));
    if (samples == 0) return stft("stft framer produced no frames from 0 samples");
    std::uint64_t padded = 0;
    // Centered framing pads n_fft / 2 samples on both sides; the halves are whole numbers, so an
    // odd n_fft adds n_fft - 1.
    if (__builtin_add_overflow(samples, 2 * (h.n_fft / 2), &padded)) {
        return stft(fmt::format("stft centered-padding length overflowed for {} samples", samples));
    }
    if (padded < h.n_fft) return stft(fmt::format("stft framer produced no frames from {} samples", samples));
    // Framing yields one row more than this quotient, and leaving that one out is the final row
    // drop. With 16000 samples, n_fft 512 and hop 160, padded is 16512 and q is 100.
    const std::uint64_t q = (padded - h.n_fft) / h.hop_length;
    if (q == 0) return unavailable("cohere audio is too short after the final mel-row drop");
    // Rounds up without adding 7 first, which could overflow: 100 rows give 12 + 1 = 13 frames.
    return q / 8 + (q % 8 != 0);
}

std::expected<std::array<registry::DecoderStateAllocation, 2>, E> cohere_decoder_state_topology(const CohereHyperparameters& h,
                                                                                              const CohereStateDemand& demand,
                                                                                              std::uint64_t cross_cap) {
    auto frames = cohere_encoder_frame_count(h, demand.samples, demand.sample_rate);
    if (!frames) return std::unexpected(frames.error());
    auto schedule = cohere_token_budget(demand.prompt_len, *frames, h.decoder_max_ctx);
    if (!schedule) return unavailable(schedule.error().to_string());
    const auto positions = schedule->cache_positions;
    // Counts elements, not bytes: a key and a value of d_model for each layer. 8 layers of width
    // 1024 give 16384.
    const auto per_position = product({2, h.decoder_n_layers, h.decoder_d_model});
    if (!per_position) return bytes_overflow();
    // Self planes are f16, hence 2 bytes an element, and cross planes f32, hence 4. For one
    // sequence at 16384 elements, 100 positions take 3276800 bytes and 13 frames take 851968.
    const auto self_bytes = product({2, demand.sequences, positions, *per_position});
    const auto cross_elements = product({demand.sequences, *frames, *per_position});
    const auto cross_bytes = cross_elements ? product({4, *cross_elements}) : std::nullopt;
    // cross_bytes is set only when cross_elements is, so the last test never dereferences an empty
    // optional.
    if (!self_bytes || !cross_bytes || *cross_elements >= (1ull << 62)) return bytes_overflow();
    // The self cache is capped by the decoder's context, the cross cache by the frame count the
    // caller passes in.
    return registry::self_cross_kv_states({kCohereSelfKvState, positions, h.decoder_max_ctx, *self_bytes},
                                          {kCohereCrossKvState, *frames, cross_cap, *cross_bytes});
}

std::expected<registry::PlannedDecoderState, P> plan_cohere_decoder_state_with(const CohereHyperparameters& h, const CohereTokenizer& tokenizer,
                                                                               const CoherePromptRequest& request,
                                                                               const registry::DecoderInvocation& invocation,
                                                                               const registry::DecoderInvocationEnvelope& envelope) {
    auto base = build_cohere_decode_prompt(tokenizer, request);
    if (!base) return prompt_unavailable(base.error().to_string());
    auto exact = extend_cohere_prompt_with_context(*base, request, h);
    if (!exact) return prompt_unavailable(exact.error().to_string());
    // The base prompt leaves out the request's context, and the exact one includes it.
    const std::uint64_t base_len = base->tokens.size(), exact_len = exact->size();
    const std::uint64_t allowance = envelope.reserved, context = h.decoder_max_ctx;
    std::uint64_t reserve_len = exact_len;
    if (allowance != 0) {
        // At least one position must remain for output. This also keeps the subtraction below from
        // wrapping.
        if (base_len >= context) {
            return prompt_unavailable(CoherePromptError{CoherePromptError::Kind::NoGenerationBudget, {}, base_len, context}.to_string());
        }
        // The allowance is cut to what the context can hold: a base of 10 in a context of 100 adds
        // at most 89, which leaves one position free. An exact prompt that is longer still wins.
        reserve_len = std::max(base_len + std::min({allowance, context - 1 - base_len, kCohereCappedPreviousContext}), exact_len);
    }
    auto topology_failed = [](E e) { return std::unexpected(registry::topology_failed(kFamily, std::move(e))); };
    // The cross cap comes from the longest audio the envelope admits, not from this invocation, so
    // every ask is planned against the same cap.
    auto envelope_frames = cohere_encoder_frame_count(h, envelope.max_samples, envelope.sample_rate_hz);
    if (!envelope_frames) return topology_failed(envelope_frames.error());
    return registry::plan_within_envelope(kFamily, invocation, envelope, [&](const registry::DecoderStateAsk& ask) {
        // Asks marked as reserve use the longer prompt length, the others the exact one.
        return cohere_decoder_state_topology(h, {ask.samples, ask.sample_rate_hz, ask.generation_steps, ask.reserve ? reserve_len : exact_len},
                                             *envelope_frames);
    });
}

std::expected<registry::PlannedDecoderState, P> plan_cohere_decoder_state_from_pack(const ggml_runtime::GgufMetadata& metadata,
                                                                                   const CoherePromptRequest& request,
                                                                                   const registry::DecoderInvocation& invocation,
                                                                                   const registry::DecoderInvocationEnvelope& envelope) {
    auto h = read_cohere_hyperparameters(metadata);
    if (!h) return std::unexpected(P{P::MetadataUnavailable{kFamily, h.error().to_string()}});
    auto tokenizer = load_cohere_tokenizer(metadata);
    // A tokenizer failure is reported as an unknown prompt length, since tokens cannot be counted
    // without it; unreadable hyperparameters have an error kind of their own.
    if (!tokenizer) return prompt_unavailable(tokenizer.error().to_string());
    return plan_cohere_decoder_state_with(*h, *tokenizer, request, invocation, envelope);
}

}  // namespace vestral::models::cohere
