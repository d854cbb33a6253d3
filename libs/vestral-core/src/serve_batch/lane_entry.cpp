/*
 * Supplies the plain values from which a lane is sized, capped and named: per-slot bytes, device
 * record, settings, provider and class text. The byte estimate clamps instead of failing. The
 * device record and a GPU's provider come from the calling thread's lane scope, so both must be
 * asked for on the thread that submits.
 */
#include "serve_batch/lane_entry.h"

#include <algorithm>
#include <limits>

#include "common/checked_math.h"

namespace vestral::serve_batch {

namespace {

uint64_t saturating_product(std::initializer_list<uint64_t> factors) {
    uint64_t out = 1;
    // Once clamped, a further factor of one or more leaves the maximum in place, while a zero
    // factor still brings the product to zero.
    for (uint64_t f : factors) out = checked_mul(out, f).value_or(std::numeric_limits<uint64_t>::max());
    return out;
}

}  // namespace

uint64_t serve_batch_slot_bytes(uint64_t layers, uint64_t model_width, uint64_t self_positions, uint64_t cross_positions,
                                uint64_t encoder_width, uint64_t cross_element_bytes) {
    // With 2 layers, 10 positions and width 4, self-attention takes 2*2*2*10*4 = 320 bytes; the
    // second 2 counts keys and values.
    const uint64_t self = saturating_product({2, 2, layers, self_positions, model_width});
    const uint64_t cross = saturating_product({cross_element_bytes, 2, layers, cross_positions, encoder_width});
    return checked_add(self, cross).value_or(std::numeric_limits<uint64_t>::max());
}

std::optional<ServeBatchDeviceRecord> current_serve_batch_device_record() {
    auto lane = execution::current_device_lane_scope();
    if (!lane || !lane->device.resolved_route) return std::nullopt;
    const auto& route = *lane->device.resolved_route;
    const auto provider = static_cast<ggml_runtime::BackendProvider>(route.provider);
    return ServeBatchDeviceRecord{route.device, provider, provider};
}

ServeBatchConfig serve_batch_route_config(size_t width, size_t queue_capacity) {
    ServeBatchConfig config;
    config.max_batch = width;
    config.queue_capacity = std::max<size_t>(queue_capacity, 1);
    config.trace = serve_batch_trace_enabled();
    return config;
}

ggml_runtime::BackendProvider serve_batch_lane_provider(ggml_runtime::GraphBackendKind kind) {
    using K = ggml_runtime::GraphBackendKind;
    if (kind == K::Cpu) return ggml_runtime::BackendProvider::Cpu;
    if (kind == K::Metal) return ggml_runtime::BackendProvider::Metal;
    const auto device = current_serve_batch_device_record();
    // Without a resolved device on this thread the answer is Unknown.
    return device ? device->lane_provider : ggml_runtime::BackendProvider::Unknown;
}

const char* serve_batch_backend_class(ggml_runtime::GraphBackendKind kind) {
    using K = ggml_runtime::GraphBackendKind;
    return kind == K::Cpu ? "Cpu" : kind == K::Metal ? "Metal" : "Gpu";
}

}  // namespace vestral::serve_batch
