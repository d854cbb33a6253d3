/*
 * Sizes the decoder's self-attention and cross-attention caches, either as a checked plan inside a
 * session envelope or straight from one request's audio. plan_moonshine_decoder_state reads the
 * geometry, turns the envelope's longest audio into a frame cap, and hands the registry a callback
 * that sizes both caches for each ask. resolve_moonshine_kv_plan later finds the two axes in such
 * a plan by the same state names. moonshine_request_kv_plan needs no plan and reports no error: a
 * context or audio too small to use gives a zero span.
 */
#include "models/moonshine/decoder_state_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/checked_product.h"
#include "registry/kv_state.h"

namespace vestral::models::moonshine {
namespace {

using E = registry::DecoderStateError;
using P = registry::DecoderStatePlanningError;

constexpr std::string_view kFamily = "moonshine";

std::unexpected<E> unavailable(std::string reason) { return std::unexpected(E{E::Unavailable{std::move(reason)}}); }

}  // namespace

std::expected<std::array<registry::DecoderStateAllocation, 2>, E> moonshine_decoder_state_entries(const MoonshineGeometry& g, std::uint64_t samples,
                                                                                                std::uint32_t sample_rate, std::uint64_t sequences,
                                                                                                std::uint64_t cross_cap) {
    // The typed error is flattened into the reason text, so callers of this function see
    // Unavailable here, not UnsupportedSampleRate.
    if (sample_rate != g.sample_rate) return unavailable(E{E::UnsupportedSampleRate{g.sample_rate, sample_rate}}.to_string());
    const auto frames = moonshine_encoder_frame_count(samples);
    if (!frames) return unavailable("moonshine audio is too short to produce one encoder frame");
    // This also keeps max_ctx − 1 at 1 or more in the product and the entry below.
    if (g.max_ctx < 2) return unavailable(fmt::format("moonshine decoder context {} cannot hold BOS plus a generated token", g.max_ctx));
    // Each product counts values, the 2 being keys plus values. Its limit leaves room for the byte
    // factor applied on return: below 2^63 for 2-byte f16 and below 2^62 for 4-byte f32, so
    // neither byte count can wrap 64 bits.
    const auto self = checked_product_below({sequences, g.max_ctx - 1, 2, g.decoder_layers, g.d_model}, std::uint64_t{1} << 63);
    const auto cross = checked_product_below({sequences, *frames, 2, g.decoder_layers, g.d_model}, std::uint64_t{1} << 62);
    if (!self || !cross) return std::unexpected(E{E::ArithmeticOverflow{"moonshine resident KV bytes"}});
    // The self-KV positions always fit: max_ctx − 1 of max_ctx ≥ 2.
    return registry::self_cross_kv_states({kMoonshineSelfKvState, g.max_ctx - 1, g.max_ctx, *self * 2},
                                          {kMoonshineCrossKvState, *frames, cross_cap, *cross * 4});
}

std::expected<registry::PlannedDecoderState, P> plan_moonshine_decoder_state(const ggml_runtime::GgufMetadata& metadata,
                                                                            const registry::DecoderInvocation& invocation,
                                                                            const registry::DecoderInvocationEnvelope& envelope) {
    auto g = read_moonshine_geometry(metadata);
    if (!g) return std::unexpected(P{P::MetadataUnavailable{kFamily, g.error().to_string()}});
    auto topology_failed = [](E e) { return std::unexpected(registry::topology_failed(kFamily, std::move(e))); };
    // Checked before max_samples becomes frames, because the frame count is taken from samples
    // alone and knows nothing of the rate.
    if (envelope.sample_rate_hz != g->sample_rate) return topology_failed(E{E::UnsupportedSampleRate{g->sample_rate, envelope.sample_rate_hz}});
    const auto cap = moonshine_encoder_frame_count(envelope.max_samples);
    if (!cap) return topology_failed(E{E::Unavailable{"moonshine maximum invocation produces no encoder frames"}});
    return registry::plan_within_envelope(kFamily, invocation, envelope, [&](const registry::DecoderStateAsk& ask) {
        return moonshine_decoder_state_entries(*g, ask.samples, ask.sample_rate_hz, ask.generation_steps, *cap);
    });
}

std::expected<MoonshineKvPlan, execution::EncoderDecoderPlanError> resolve_moonshine_kv_plan(const registry::PlannedDecoderState* plan) {
    return registry::resolve_encoder_decoder_kv_axes(plan, kMoonshineSelfKvState, kMoonshineCrossKvState);
}

MoonshineKvPlan moonshine_request_kv_plan(const MoonshineGeometry& g, std::uint64_t samples) {
    constexpr std::uint64_t kWindowSeconds = 30;
    const std::uint64_t positions = g.max_ctx < 2 ? 0 : g.max_ctx - 1;
    const std::uint64_t frames = moonshine_encoder_frame_count(samples).value_or(0);
    const std::uint64_t window = moonshine_encoder_frame_count(kWindowSeconds * g.sample_rate).value_or(0);
    // If 30 s gave 1,000 frames, a request of 400 would get a logical span of 400 in caches of
    // 1,000, and one of 1,500 would get 1,500 for both.
    const std::uint64_t resident = std::max(frames, window);
    return {{positions, positions, g.max_ctx}, {frames, resident, resident}};
}

}  // namespace vestral::models::moonshine
