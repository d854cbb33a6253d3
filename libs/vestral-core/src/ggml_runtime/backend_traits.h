#pragma once
// Facts kept beside a backend: GPU traits read from its name, ggml_argmax_first and weight-type
// mul_mat support, lane profiles, exact pins for coarse lanes, and the ids of GPU descriptions.
#include <ggml-backend.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ggml_runtime/backend_choice.h"

namespace vestral::ggml_runtime {

GpuBackendTraits gpu_backend_traits(GraphBackendKind kind, std::string_view backend_name);
bool probe_argmax_first_on_device(ggml_backend_dev_t device);
bool probe_argmax_first_on_backend(ggml_backend_t backend);
// Whether the device can multiply a weight of this type by F32 activations; false for a null device.
bool device_supports_mul_mat_type(ggml_backend_dev_t device, ggml_type weight_type);
bool lane_argmax_first_supported(const std::vector<EnumeratedDevice>& devices, std::string_view name,
                                 GraphBackendKind kind);

struct LaneBackendProfile {
    GpuBackendTraits traits;
    bool argmax_first_supported = false;
};
std::expected<LaneBackendProfile, GgmlCpuGraphError> init_lane_backend(GraphBackendKind kind);

std::expected<std::optional<ExactDevicePin>, ExecutionDeviceError> resolve_lane_device_pin(const LaneDevice& lane);

struct GpuDescriptionInput {
    BackendProvider provider = BackendProvider::Unknown;
    std::string name;
    std::string description;
    std::optional<std::string> pci_id;
};
struct GpuDescriptionRecord {
    std::string id;
    std::optional<std::string> id_note;
    std::string display_name;
};
std::vector<GpuDescriptionRecord> gpu_description_ids(const std::vector<GpuDescriptionInput>& descriptions);

}  // namespace vestral::ggml_runtime
