#pragma once
// The provider of a backend, named by its device: one byte, 7 standing for none where optional.
#include <cstdint>
#include <string_view>

namespace vestral::ggml_runtime {

enum class BackendProvider : uint8_t { Cpu = 0, Metal = 1, Cuda = 2, Hip = 3, Vulkan = 4, Accelerator = 5, Unknown = 6 };
const char* backend_provider_label(BackendProvider provider);
BackendProvider parse_backend_provider(std::string_view text);

}  // namespace vestral::ggml_runtime
