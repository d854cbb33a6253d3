#pragma once
// A simulated GPU for the test programs linked with the ggml test hooks: it computes with the
// CPU kernels and reports the name and device-local heap it is given.
#include <ggml-test-hooks.h>

#include <cstdint>
#include <memory>

namespace vestral::testing {

struct TestDeviceDeleter {
    void operator()(ggml_test_device* d) const { ggml_test_device_destroy(d); }
};
using TestDevice = std::unique_ptr<ggml_test_device, TestDeviceDeleter>;

// A discrete GPU's fields, for callers that set more of them before creating the device.
inline ggml_test_device_config simulated_gpu_config(const char* name, std::uint64_t memory_total) {
    ggml_test_device_config c{};
    c.name = name;
    c.type = GGML_BACKEND_DEVICE_TYPE_GPU;
    c.host_buffers = true;
    c.memory_total = memory_total;
    c.memory_kind = GGML_MEMORY_KIND_DEVICE_LOCAL;
    for (int i = 0; i < 16; ++i) c.device_uuid[i] = static_cast<uint8_t>(i + 1);
    c.pci_vendor_id = 0x10DE;
    return c;
}

inline TestDevice make_simulated_gpu(const char* name, std::uint64_t memory_total, bool host_buffers = true) {
    ggml_test_device_config c = simulated_gpu_config(name, memory_total);
    c.host_buffers = host_buffers;
    return TestDevice(ggml_test_device_create(&c));
}

}  // namespace vestral::testing
