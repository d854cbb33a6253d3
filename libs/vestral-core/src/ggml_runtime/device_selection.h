#pragma once
// Which execution device a requested target names: the CPU, the preferred accelerator, or one
// device pinned Exact by its physical key, its GPU description id or its stable identifier; with
// the not-found text listing what can be requested instead. Pure over the description list, which
// comes in the inventory's preference order (order_backend_devices).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ggml_runtime/backend_choice.h"
#include "ggml_runtime/graph_error.h"

namespace vestral::ggml_runtime {

struct DeviceTarget {
    enum class Kind : uint8_t { Auto, Cpu, Accelerated, ExactPhysicalKey, ExactDescriptionId, ExactStableId };
    Kind kind = Kind::Auto;
    std::string value;                       // the key, id or stable identifier of an Exact form
    std::optional<BackendProvider> provider;  // ExactStableId only
};

// The CPU when the backends report none.
DeviceDescription synthetic_cpu_device();

// provider ":" slug of the trimmed description (the stable id when blank): ASCII letters lower-cased
// and digits kept, a run of other ASCII as one "-" between kept characters, other bytes dropped;
// "gpu" when nothing is left.
std::string gpu_description_slug(std::string_view text);

struct GpuDescriptionId {
    std::string id;
    uint64_t ordinal = 0;
    std::string stable_id;
    std::optional<std::string> note;  // set when the description is shared
};

// One entry per accelerated GPU-type device in list order; a shared id gets the device's ordinal
// appended, which is not stable when cards are added or removed.
std::vector<GpuDescriptionId> gpu_description_ids(const std::vector<DeviceDescription>& descriptions);

DeviceDescription select_coarse_cpu_device(const std::vector<DeviceDescription>& descriptions);
std::expected<DeviceDescription, ExecutionDeviceError> select_preferred_accelerated_device(const std::vector<DeviceDescription>& descriptions);
// "auto", "cpu", "accelerated" when an accelerator exists, then the GPU description ids.
std::vector<std::string> list_available_execution_targets(const std::vector<DeviceDescription>& descriptions);
std::expected<DeviceDescription, ExecutionDeviceError> select_execution_target_device(const DeviceTarget& target,
                                                                                     const std::vector<DeviceDescription>& descriptions);

}  // namespace vestral::ggml_runtime
