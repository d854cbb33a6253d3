#pragma once
// The quantization floor: tensors an architecture protects must stay at 8-bit block precision
// (Q8_0, Q8_1 or Q8_K) or better; callers decide what a violation means.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packs/gguf_tensor_index.h"

namespace vestral::registry {

struct QuantizationFloorViolation {
    std::string tensor;
    std::vector<std::uint64_t> dims;
    std::uint32_t ggml_type = 0;
    friend bool operator==(const QuantizationFloorViolation&, const QuantizationFloorViolation&) = default;
};

struct QuantizationFloorReport {
    std::vector<QuantizationFloorViolation> violations;
    std::uint64_t block_quantized = 0;
    std::uint64_t protected_count = 0;
};

struct QuantizationFloorError {
    enum class Kind : std::uint8_t { PackReadFailed, CouldNotReadPack, CouldNotFetchPackHeader, NoTensorRoleContract };
    Kind kind;
    std::string path;          // the two pack-read kinds
    std::string error;         // the inner error's text (not NoTensorRoleContract)
    std::string architecture;  // NoTensorRoleContract
    std::uint64_t block_quantized = 0;
    std::string to_string() const;
};

// True for every ggml type except the plain float and integer types.
bool is_block_quantized(std::uint32_t ggml_type);

std::expected<QuantizationFloorReport, QuantizationFloorError> check_quantization_floor(
    std::string_view architecture, std::span<const ggml_runtime::GgufTensorMetadata> tensors);

}  // namespace vestral::registry
