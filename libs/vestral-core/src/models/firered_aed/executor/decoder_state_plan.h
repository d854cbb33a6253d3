#pragma once
// The decoder-state plan of a FireRed AED request: the f16 self-attention rows of its generation
// budget and the f32 cross-attention rows of its encoder frames, for the invocation and for the
// session envelope it must fit in.
#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "models/firered_aed/import/config.h"
#include "registry/decoder_state.h"
#include "registry/encoder_decoder_axes.h"

namespace vestral::models::firered_aed {

inline constexpr std::string_view kFireRedAedSelfKvState = "firered-aed.decoder.self_kv";
inline constexpr std::string_view kFireRedAedCrossKvState = "firered-aed.decoder.cross_kv";

// Self-KV first.
std::expected<std::array<registry::DecoderStateAllocation, 2>, registry::DecoderStateError> firered_aed_state_topology(
    const FireRedConfig& config, std::uint64_t samples, std::uint32_t sample_rate, std::uint64_t sequences);

// The decoder's two caches as a request plans them: self-KV positions and cross-KV frames.
using FireRedAedKvPlan = registry::EncoderDecoderKvAxes;

// A session request's carried plan, both axes checked.
std::expected<FireRedAedKvPlan, execution::EncoderDecoderPlanError> resolve_firered_aed_kv_plan(const registry::PlannedDecoderState* plan);
// The decode of `encoder_frames` must use exactly the self-KV span the plan gave its decoder.
std::optional<execution::EncoderDecoderPlanError> check_firered_aed_schedule(const FireRedAedKvPlan& plan, const FireRedConfig& config,
                                                                             std::uint64_t encoder_frames);

// The plan of a request that carries none: caches for the longest decode the position table
// allows and for as many frames as the relative-position table takes, so requests share a decoder.
FireRedAedKvPlan firered_aed_pack_kv_plan(const FireRedConfig& config, std::uint64_t encoder_frames);

std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_firered_aed_decoder_state(
    const ggml_runtime::GgufMetadata& metadata, const registry::DecoderInvocation& invocation, const registry::DecoderInvocationEnvelope& envelope);

}  // namespace vestral::models::firered_aed
