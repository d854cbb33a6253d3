#pragma once
// The provider of a backend, named by its device: one byte, 7 standing for none where optional.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::ggml_runtime {

enum class BackendProvider : uint8_t { Cpu = 0, Metal = 1, Cuda = 2, Hip = 3, Vulkan = 4, Accelerator = 5, Unknown = 6 };
const char* backend_provider_label(BackendProvider provider);
BackendProvider parse_backend_provider(std::string_view text);
// The provider a live device name suggests: by its leading word, or a "metal", "blas" or "accel"
// anywhere in it; names of fewer than two characters say nothing.
BackendProvider classify_backend_provider(std::string_view name);

// The properties of a backend device as execution observations copy them.
struct BackendDeviceDescription {
    std::string name;
    std::string description;
    std::string type;  // "cpu", "gpu" or "accel"
    std::optional<std::string> device_id;
    std::optional<uint32_t> pci_vendor_id;
    bool operator==(const BackendDeviceDescription&) const = default;
};

}  // namespace vestral::ggml_runtime
