#pragma once
// How wide a serve batch may grow on the lane's GPU: the requested width, a power of two whose
// slots fit the device's free memory less a fixed reserve, or 1 when no GPU memory can be read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ggml_runtime/backend_provider.h"

namespace vestral::serve_batch {

// The device the calling thread's lane runs on, and the provider of the lane itself.
struct ServeBatchDeviceRecord {
    std::string device_name;
    ggml_runtime::BackendProvider device_provider = ggml_runtime::BackendProvider::Unknown;
    ggml_runtime::BackendProvider lane_provider = ggml_runtime::BackendProvider::Unknown;
};

// One enumerated backend device with what it reports of its memory (total 0: nothing reported).
struct ListedDevice {
    std::string name;
    uint32_t kind = 0;  // ggml_backend_dev_type
    uint64_t free_bytes = 0;
    uint64_t total_bytes = 0;
};

struct DeviceMemorySample {
    std::string device_name;
    uint32_t kind = 0;
    uint64_t free_bytes = 0;
    uint64_t total_bytes = 0;
    ggml_runtime::BackendProvider provider = ggml_runtime::BackendProvider::Unknown;
};

// "Cpu", "Gpu", "IntegratedGpu", "Accelerator", "Meta", or "Unknown(<raw>)".
std::string device_kind_name(uint32_t kind);

std::optional<DeviceMemorySample> find_device_memory_sample(const ServeBatchDeviceRecord& record, std::span<const ListedDevice> devices);

struct VramWidthCap {
    size_t width = 1;
    std::string trace;  // the line written when the trace is on; empty when nothing was checked
};

VramWidthCap cap_serve_batch_width_over(size_t requested, ggml_runtime::BackendProvider provider,
                                        const std::optional<ServeBatchDeviceRecord>& record, uint64_t per_slot_bytes,
                                        std::span<const ListedDevice> devices);

// Over the backend devices enumerated now; writes the trace line when the trace is on.
size_t cap_serve_batch_width_by_vram(size_t requested, ggml_runtime::BackendProvider provider,
                                     const std::optional<ServeBatchDeviceRecord>& record, uint64_t per_slot_bytes);

}  // namespace vestral::serve_batch
