#pragma once
// Which live ggml backend a runner or lane gets: the CPU backend, the best backend on an Apple
// system, or an accelerated device pinned exactly or routed over all usable devices.
#include <ggml-backend.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/thread_graph_state.h"

namespace vestral::ggml_runtime {

struct EnumeratedDevice {
    ggml_backend_dev_t device = nullptr;
    std::string name;
    std::string description;
    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_CPU;
    std::optional<std::string> pci_id;
    uint32_t pci_vendor_id = 0;
};

// Hardware vendor classes of a device: 0 Apple, 1 NVIDIA, 2 AMD, 3 Intel; unknown never matches a filter.
inline constexpr uint8_t kUnknownDeviceClass = 4;
uint8_t device_class_of_pci_vendor(uint32_t pci_vendor_id);

struct DeviceDescription {
    BackendProvider provider = BackendProvider::Unknown;
    std::string stable_id;
    bool exactly_addressable = false;
    std::string physical_key;      // when exactly addressable
    std::string not_addressable;   // reason otherwise
    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_CPU;
    uint64_t device_index = 0;
    bool gpu_class = false;
    std::string description;  // the backend's own words for the device
    uint8_t device_class = kUnknownDeviceClass;  // the hardware vendor a class filter compares
};

EnumeratedDevice read_backend_device(ggml_backend_dev_t device);
// Empty for a missing device.
BackendDeviceDescription describe_device_properties(ggml_backend_dev_t device);
// Turns the Vulkan float-controls shader patch off unless the user set either switch (even empty);
// called before ggml devices are touched.
void default_vulkan_float_controls_env();
std::vector<EnumeratedDevice> enumerate_backend_devices();
// The provider of the active accelerator backend, if any.
std::optional<BackendProvider> active_accelerator_provider();
DeviceDescription describe_backend_device(uint64_t index, const EnumeratedDevice& device);
std::vector<DeviceDescription> map_backend_devices(const std::vector<EnumeratedDevice>& devices,
                                                   std::optional<BackendProvider> filter);
std::vector<DeviceDescription> order_backend_devices(std::vector<DeviceDescription> descriptions,
                                                     std::optional<BackendProvider> active);

// A failed initialisation notes a stage failure ("cpu-backend/init", "metal-backend/init",
// "gpu-backend/route", "gpu-backend/init", "gpu-backend/exact-init") and returns its error.
std::expected<SharedBackend, GgmlCpuGraphError> init_cpu_backend();
std::expected<SharedBackend, GgmlCpuGraphError> init_metal_backend();
std::expected<SharedBackend, GgmlCpuGraphError> init_gpu_backend_for_preference();
// Tries the usable devices in order; the first that initialises wins.
std::expected<SharedBackend, GgmlCpuGraphError> route_gpu_backend();
std::expected<SharedBackend, GgmlCpuGraphError> route_gpu_backend_over(const std::vector<EnumeratedDevice>& devices);
std::expected<ggml_backend_t, GgmlCpuGraphError> init_gpu_backend_exact(const ExactDevicePin& pin);
std::expected<ggml_backend_t, GgmlCpuGraphError> init_pinned_device_backend(const std::vector<EnumeratedDevice>& devices,
                                                                           const ExactDevicePin& pin);

}  // namespace vestral::ggml_runtime
