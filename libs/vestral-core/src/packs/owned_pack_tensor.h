#pragma once
// A tensor an import converted, owning its bytes until the pack is written, and the writer's
// views of a list of them.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "packs/gguf_write.h"

namespace vestral::ggml_runtime {

struct OwnedPackTensor {
    std::string name;
    std::vector<std::uint64_t> dims;  // ggml order, dims[0] innermost
    std::vector<unsigned char> bytes;
    GgufPackTensorType type = GgufPackTensorType::F32;
};

// Views into `tensors`, valid while they live.
std::vector<GgufPackTensor> pack_tensor_views(std::span<const OwnedPackTensor> tensors);

}  // namespace vestral::ggml_runtime
