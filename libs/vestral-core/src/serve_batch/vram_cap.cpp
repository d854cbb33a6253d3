/*
 * Narrows a requested serve batch width to what the free memory of the lane's GPU can hold. The
 * public entry enumerates the backend devices and passes the list to cap_serve_batch_width_over,
 * which looks up the recorded device and works out the width. That step queries no device and
 * prints nothing; it returns the width with a trace line, which the entry writes to stderr if
 * tracing is on.
 */
#include "serve_batch/vram_cap.h"

#include <bit>
#include <cstdio>
#include <vector>

#include "ggml_runtime/backend_choice.h"
#include "serve_batch/serve_batch_error.h"

namespace vestral::serve_batch {

namespace {

// Held back from free memory before slots are counted, so a device with 1 GiB or less free ends at
// width 1.
constexpr uint64_t kReserveBytes = 1ull << 30;

// Rounds down and serves the trace text only; the width is worked out in bytes.
uint64_t mib(uint64_t bytes) { return bytes / (1ull << 20); }

std::vector<ListedDevice> listed_backend_devices() {
    std::vector<ListedDevice> out;
    for (const auto& d : ggml_runtime::enumerate_backend_devices()) {
        size_t free = 0, total = 0;
        ggml_backend_dev_memory(d.device, &free, &total);
        out.push_back({d.name, static_cast<uint32_t>(d.type), free, total});
    }
    return out;
}

}  // namespace

std::string device_kind_name(uint32_t kind) {
    // Indexed by the raw kind, so the order must follow the ggml enum: 1 gives "Gpu", 7 gives
    // "Unknown(7)".
    static constexpr const char* kNames[] = {"Cpu", "Gpu", "IntegratedGpu", "Accelerator", "Meta"};
    if (kind < std::size(kNames)) return kNames[kind];
    return "Unknown(" + std::to_string(kind) + ")";
}

std::optional<DeviceMemorySample> find_device_memory_sample(const ServeBatchDeviceRecord& record, std::span<const ListedDevice> devices) {
    for (const auto& d : devices) {
        const auto provider = ggml_runtime::parse_backend_provider(d.name);
        if (d.name != record.device_name || provider != record.device_provider) continue;
        // The matching device ends the search even when it reports no memory; no later entry is
        // tried.
        if (d.total_bytes == 0) return std::nullopt;
        return DeviceMemorySample{d.name, d.kind, d.free_bytes, d.total_bytes, provider};
    }
    return std::nullopt;
}

VramWidthCap cap_serve_batch_width_over(size_t requested, ggml_runtime::BackendProvider provider,
                                        const std::optional<ServeBatchDeviceRecord>& record, uint64_t per_slot_bytes,
                                        std::span<const ListedDevice> devices) {
    // The zero test also guards the division below. The trace stays empty on this path.
    if (provider == ggml_runtime::BackendProvider::Cpu || per_slot_bytes == 0 || requested <= 2) return {requested, {}};
    const char* backend = ggml_runtime::backend_provider_label(provider);
    std::optional<DeviceMemorySample> sample;
    // A record made for a lane of another provider is ignored, which leads to width 1.
    if (record && record->lane_provider == provider) sample = find_device_memory_sample(*record, devices);
    if (!sample || (sample->kind != GGML_BACKEND_DEVICE_TYPE_GPU && sample->kind != GGML_BACKEND_DEVICE_TYPE_IGPU)) {
        char line[256];
        std::snprintf(line, sizeof line, "vestral serve batch: vram cap skipped backend=%s requested=%zu slot_mib=%llu reason=no-gpu-memory-sample",
                      backend, requested, static_cast<unsigned long long>(mib(per_slot_bytes)));
        return {1, line};
    }
    // Unsigned subtraction would wrap when less than the reserve is free, hence the clamp to 0.
    const uint64_t usable = sample->free_bytes > kReserveBytes ? sample->free_bytes - kReserveBytes : 0;
    size_t width = 1;
    if (usable >= per_slot_bytes) {
        const uint64_t fit = usable / per_slot_bytes;
        // With 10 GiB free and 1.5 GiB slots, 9 GiB is usable and 6 slots fit: a request for 8
        // becomes 4, while a request for 6 stays 6.
        width = fit >= requested ? requested : static_cast<size_t>(std::bit_floor(fit));
    }
    char line[512];
    std::snprintf(line, sizeof line,
                  "vestral serve batch: vram cap %s backend=%s device=%s kind=%s requested=%zu capped=%zu slot_mib=%llu free_mib=%llu "
                  "total_mib=%llu reserve_mib=%llu usable_mib=%llu",
                  width < requested ? "capped" : "kept", backend, sample->device_name.c_str(), device_kind_name(sample->kind).c_str(),
                  requested, width, static_cast<unsigned long long>(mib(per_slot_bytes)),
                  static_cast<unsigned long long>(mib(sample->free_bytes)), static_cast<unsigned long long>(mib(sample->total_bytes)),
                  static_cast<unsigned long long>(mib(kReserveBytes)), static_cast<unsigned long long>(mib(usable)));
    return {width, line};
}

size_t cap_serve_batch_width_by_vram(size_t requested, ggml_runtime::BackendProvider provider,
                                     const std::optional<ServeBatchDeviceRecord>& record, uint64_t per_slot_bytes) {
    const auto devices = listed_backend_devices();
    auto cap = cap_serve_batch_width_over(requested, provider, record, per_slot_bytes, devices);
    if (!cap.trace.empty() && serve_batch_trace_enabled()) std::fprintf(stderr, "%s\n", cap.trace.c_str());
    return cap.width;
}

}  // namespace vestral::serve_batch
