/*
 * Works out how many positions the decoder's self- and cross-attention caches need, and checks a
 * plan against the request. Before encoding, the sizes are derived from the audio length and the
 * config read out of the pack's metadata; once the encoder frame count is known, a plan can be
 * made from it directly. Both ways bound the self axis by the smaller of the encoder frames and
 * the position table less one, the same budget the greedy decode uses. The final check compares a
 * plan's self axis with that budget.
 */
#include "models/firered_aed/executor/decoder_state_plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/checked_product.h"
#include "common/first_failure.h"
#include "models/firered_aed/encoder/encoder_graph.h"
#include "models/firered_aed/executor/request_features.h"
#include "registry/kv_state.h"

namespace vestral::models::firered_aed {

namespace {

using StateError = registry::DecoderStateError;
using PlanError = registry::DecoderStatePlanningError;

constexpr std::string_view kFamily = "firered-aed";

}  // namespace

std::expected<std::array<registry::DecoderStateAllocation, 2>, StateError> firered_aed_state_topology(const FireRedConfig& c, std::uint64_t samples,
                                                                                           std::uint32_t sample_rate, std::uint64_t sequences) {
    FirstFailure<StateError> topology;
    topology.refuse_if(sample_rate != 16000, [&] { return StateError{StateError::UnsupportedSampleRate{16000, sample_rate}}; });
    // Fewer samples give at most six fbank frames, which the encoder refuses.
    topology.refuse_if(samples < kFireRedAedMinimumSamples, [&] {
        return StateError{StateError::Unavailable{fmt::format("firered-aed audio too short: {} samples, at least {} needed", samples, kFireRedAedMinimumSamples)}};
    });
    // Windows of 400 samples every 160: 16000 samples give 98 fbank frames and 25 encoder frames.
    // After a refusal the count is 0, because fewer than 400 samples would wrap the unsigned
    // subtraction.
    const std::uint64_t frames = topology ? firered_encoder_frames((samples - 400) / 160 + 1) : 0;
    topology.refuse_if(c.decoder_pe_len < 2, [] { return StateError{StateError::Unavailable{"firered-aed decoder position cap must leave room for the SOS prompt"}}; });
    // A table length of 0 wraps here, but that case is already refused above and the value is
    // never returned.
    const std::uint64_t generation = std::min(frames, c.decoder_pe_len - 1);
    // The leading 2 stands for keys and values, and the products count elements, not bytes. With
    // d_model 4, one layer, 25 positions and one sequence each is 200, giving 400 bytes of f16
    // self-KV and 800 of f32 cross-KV. The limits leave room for those later factors of 2 and 4 in
    // 64 bits.
    const auto self = checked_product_below({2, c.d_model, c.decoder_n_layers, generation, sequences}, std::uint64_t{1} << 62);
    const auto cross = checked_product_below({2, c.decoder_n_layers, c.d_model, frames, sequences}, std::uint64_t{1} << 61);
    topology.refuse_if(!self || !cross, [] { return StateError{StateError::ArithmeticOverflow{"firered-aed resident KV bytes"}}; });
    // T frames need 2T − 1 relative offsets, so a table of pe_len rows covers half of it, rounded
    // up: 9999 rows allow 5000 frames.
    const std::uint64_t cross_cap = c.pe_len - c.pe_len / 2;
    // Has to precede the return below, which dereferences both products.
    if (!topology) return std::move(topology).failure();
    // The self-KV positions always fit: the audio floor gives two frames or more, below pe_len.
    return registry::self_cross_kv_states({kFireRedAedSelfKvState, generation, c.decoder_pe_len, *self * 2},
                                          {kFireRedAedCrossKvState, frames, cross_cap, *cross * 4});
}

std::expected<registry::PlannedDecoderState, PlanError> plan_firered_aed_decoder_state(const ggml_runtime::GgufMetadata& metadata,
                                                                              const registry::DecoderInvocation& invocation,
                                                                              const registry::DecoderInvocationEnvelope& envelope) {
    // Needs the metadata alone, no tensors. An unreadable config ends the planning before any size
    // is computed.
    auto c = read_firered_config(metadata);
    if (!c) return std::unexpected(PlanError{PlanError::MetadataUnavailable{kFamily, c.error().to_string()}});
    return registry::plan_within_envelope(kFamily, invocation, envelope, [&](const registry::DecoderStateAsk& ask) {
        return firered_aed_state_topology(*c, ask.samples, ask.sample_rate_hz, ask.generation_steps);
    });
}

FireRedAedKvPlan firered_aed_pack_kv_plan(const FireRedConfig& c, std::uint64_t encoder_frames) {
    // The guard keeps an empty position table from wrapping to a huge budget; it gives a self axis
    // of zero instead.
    const std::uint64_t generation = c.decoder_pe_len == 0 ? 0 : c.decoder_pe_len - 1;
    const std::uint64_t cross_cap = c.pe_len - c.pe_len / 2;
    return {{std::min(encoder_frames, generation), generation, c.decoder_pe_len}, {encoder_frames, cross_cap, cross_cap}};
}

// The pointer is passed on unchecked, so the answer for a null plan is the registry's.
std::expected<FireRedAedKvPlan, execution::EncoderDecoderPlanError> resolve_firered_aed_kv_plan(const registry::PlannedDecoderState* plan) {
    return registry::resolve_encoder_decoder_kv_axes(plan, kFireRedAedSelfKvState, kFireRedAedCrossKvState);
}

std::optional<execution::EncoderDecoderPlanError> check_firered_aed_schedule(const FireRedAedKvPlan& plan, const FireRedConfig& c,
                                                                             std::uint64_t encoder_frames) {
    using PE = execution::EncoderDecoderPlanError;
    const std::uint64_t generation = std::min(encoder_frames, c.decoder_pe_len == 0 ? 0 : c.decoder_pe_len - 1);
    // Equality is required, so a plan that is too large is refused like one that is too small.
    // With 25 encoder frames and a table of 5000, a self axis of 30 is reported as 30 against 25.
    // The cross axis is not compared here.
    if (plan.self.logical == generation) return std::nullopt;
    return PE{.kind = PE::Kind::ResidentShapeMismatch, .axis = execution::KvStateKind::SelfAttentionKv, .a = plan.self.logical, .b = generation};
}

}  // namespace vestral::models::firered_aed
