#pragma once
// The decoder-state plan of a Moonshine request: the f16 self-attention planes over the whole
// generation budget (max_ctx − 1 positions) and the f32 cross-attention rows over the encoder
// frames, for the invocation and for the session envelope it must fit in.
#include <array>
#include <cstdint>
#include <expected>

#include "execution/encoder_decoder_plan_error.h"
#include "models/moonshine/geometry.h"
#include "registry/decoder_state.h"
#include "registry/encoder_decoder_axes.h"

namespace vestral::models::moonshine {

inline constexpr std::string_view kMoonshineSelfKvState = "moonshine.decoder.self_kv";
inline constexpr std::string_view kMoonshineCrossKvState = "moonshine.decoder.cross_kv";

// Self-KV first; `cross_cap` is the envelope's encoder frame count.
std::expected<std::array<registry::DecoderStateAllocation, 2>, registry::DecoderStateError> moonshine_decoder_state_entries(
    const MoonshineGeometry& g, std::uint64_t samples, std::uint32_t sample_rate, std::uint64_t sequences, std::uint64_t cross_cap);

std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_moonshine_decoder_state(
    const ggml_runtime::GgufMetadata& metadata, const registry::DecoderInvocation& invocation, const registry::DecoderInvocationEnvelope& envelope);

using MoonshineKvPlan = registry::EncoderDecoderKvAxes;

// The two axes of a request's carried plan, each checked: logical span from the request's entry,
// resident span and cap from the session's.
std::expected<MoonshineKvPlan, execution::EncoderDecoderPlanError> resolve_moonshine_kv_plan(const registry::PlannedDecoderState* plan);

// The plan of a request that carries none, from its own audio: the whole generation budget, and
// its frames within caches of at least a 30 s window, so shorter requests share one decoder.
MoonshineKvPlan moonshine_request_kv_plan(const MoonshineGeometry& g, std::uint64_t samples);

}  // namespace vestral::models::moonshine
