/*
 * Turns a tensor's float values into a pack tensor type and the matching raw bytes, so a test can
 * write the same values at several precisions.
 */
#pragma once
// A tensor's bytes as a tiny test pack stores them: matrices f32, f16 or q8_0, every other tensor
// f32.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "common/half_float.h"
#include "packs/gguf_write.h"

namespace vestral::testing {

enum class WeightType { F32, F16, Q8_0 };

struct StoredTensor {
    ggml_runtime::GgufPackTensorType type = ggml_runtime::GgufPackTensorType::F32;
    std::vector<unsigned char> bytes;
};

inline StoredTensor stored_tensor(std::span<const float> values, std::span<const std::uint64_t> dims, bool matrix, WeightType type) {
    StoredTensor out;
    // The requested type counts only for a matrix; with `matrix` false even Q8_0 falls through to
    // f32.
    if (matrix && type == WeightType::F16) {
        out.type = ggml_runtime::GgufPackTensorType::F16;
        for (float v : values) {
            const std::uint16_t h = ggml_runtime::float_to_half(v);
            // Low byte first: 1.0 is 0x3C00 as a half, stored as 00 3C.
            out.bytes.push_back(static_cast<unsigned char>(h & 0xFF));
            out.bytes.push_back(static_cast<unsigned char>(h >> 8));
        }
    } else if (matrix && type == WeightType::Q8_0) {
        out.type = ggml_runtime::GgufPackTensorType::Q8_0;
        auto q = ggml_runtime::quantize_to_new_bytes(out.type, dims, values);
        // A failed expectation does not stop the test, so a refused quantization returns type Q8_0
        // with empty bytes.
        EXPECT_TRUE(q.has_value());
        if (q) out.bytes = std::move(*q);
    } else {
        const auto* raw = reinterpret_cast<const unsigned char*>(values.data());
        out.bytes.assign(raw, raw + values.size() * 4);
    }
    return out;
}

}  // namespace vestral::testing
