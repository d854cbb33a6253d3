#include "pack_import/tensor_bytes.h"

#include <cstring>

#include "common/half_float.h"

namespace vestral::pack_import {

std::vector<unsigned char> f32_bytes(std::span<const float> values) {
    std::vector<unsigned char> bytes(values.size_bytes());
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

std::vector<unsigned char> f16_bytes(std::span<const float> values) {
    std::vector<unsigned char> bytes(values.size() * sizeof(std::uint16_t));
    ggml_runtime::floats_to_halves(values.data(), values.size(), bytes.data());
    return bytes;
}

std::vector<unsigned char> half_bytes(std::span<const std::uint16_t> halves) {
    std::vector<unsigned char> bytes(halves.size_bytes());
    std::memcpy(bytes.data(), halves.data(), bytes.size());
    return bytes;
}

}  // namespace vestral::pack_import
