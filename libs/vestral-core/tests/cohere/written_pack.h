/*
 * Encodes float lists into the stored tensor types, writes them to a file in a temporary folder
 * and reads that file back, all inside the WrittenPack constructor, so a test gets a reader that
 * is ready to use. Writing, opening, parsing and creating the reader depend on each other in that
 * order. The accessors return references or a pointer into the WrittenPack, which therefore has to
 * outlive their use.
 */
#pragma once
// A small GGUF pack written through the pack writer and opened as a tensor reader, for the weight
// readers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/half_float.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_data.h"
#include "packs/gguf_write.h"
#include "test_support.h"

namespace vestral::models::cohere::testing {

struct PackTensor {
    std::string name;
    std::vector<std::uint64_t> dims;  // ggml order
    // One float for each element, whatever the stored type; encode converts them when the pack is
    // written.
    std::vector<float> values;
    ggml_runtime::GgufPackTensorType type = ggml_runtime::GgufPackTensorType::F32;
};

class WrittenPack {
public:
    explicit WrittenPack(const std::vector<PackTensor>& tensors, const ggml_runtime::PackMetadataMap& metadata = {}) {
        std::vector<std::vector<unsigned char>> bytes;
        // `bytes` stays alive until the constructor ends, so the encoded data is still there when
        // write_gguf_pack runs.
        bytes.reserve(tensors.size());
        std::vector<ggml_runtime::GgufPackTensor> pack;
        for (const auto& t : tensors) {
            bytes.push_back(encode(t));
            pack.push_back({t.name, t.dims, bytes.back(), t.type});
        }
        auto path = dir_ / "pack.gguf";
        auto written = ggml_runtime::write_gguf_pack(path, metadata, pack);
        // EXPECT is used because gtest's fatal assertions cannot be used in a constructor.
        EXPECT_TRUE(written) << (written ? "" : written.error().message);
        auto source = ggml_runtime::open_runtime_source(path);
        EXPECT_TRUE(source);
        auto probe = ggml_runtime::parse_gguf_runtime_source_bounded(*source);
        EXPECT_TRUE(probe);
        metadata_ = probe->first;
        // Must come before the reader is created: the reader is built from *source_, and the local
        // `source` is moved from after this line.
        source_ = std::make_unique<ggml_runtime::RuntimeSource>(std::move(*source));
        auto reader = ggml_runtime::new_gguf_tensor_reader(*source_, probe->first, std::make_shared<ggml_runtime::GgufTensorIndex>(probe->second));
        EXPECT_TRUE(reader);
        reader_ = std::move(*reader);
    }
    const ggml_runtime::GgufTensorReader& reader() const { return reader_; }
    const ggml_runtime::GgufMetadata& metadata() const { return metadata_; }
    const ggml_runtime::RuntimeSource* source() const { return source_.get(); }

private:
    static std::vector<unsigned char> encode(const PackTensor& t) {
        using T = ggml_runtime::GgufPackTensorType;
        if (t.type == T::F32) {
            std::vector<unsigned char> out(t.values.size() * 4);
            std::memcpy(out.data(), t.values.data(), out.size());
            return out;
        }
        if (t.type == T::F16) {
            std::vector<unsigned char> out;
            for (float v : t.values) {
                const std::uint16_t h = ggml_runtime::float_to_half(v);
                // Low byte first: 1.0 is 0x3C00 as a half and is stored as 00 3C.
                out.push_back(static_cast<unsigned char>(h & 0xFF));
                out.push_back(static_cast<unsigned char>(h >> 8));
            }
            return out;
        }
        if (t.type == T::BF16) {
            std::vector<unsigned char> out;
            for (float v : t.values) {
                std::uint32_t bits = 0;
                std::memcpy(&bits, &v, 4);
                // BF16 is the upper half of the 32-bit float. 1.0 is 0x3F800000 and is stored as
                // 80 3F; the lower 16 bits are cut off, not rounded.
                out.push_back(static_cast<unsigned char>((bits >> 16) & 0xFF));
                out.push_back(static_cast<unsigned char>(bits >> 24));
            }
            return out;
        }
        auto q = ggml_runtime::quantize_to_new_bytes(t.type, t.dims, t.values);
        EXPECT_TRUE(q) << (q ? "" : q.error().message);
        return q ? *q : std::vector<unsigned char>{};
    }

    // Members are destroyed in reverse order, so the reader goes first, then the source, and the
    // folder last.
    vestral::testing::TempDir dir_;
    ggml_runtime::GgufMetadata metadata_;
    std::unique_ptr<ggml_runtime::RuntimeSource> source_;
    ggml_runtime::GgufTensorReader reader_;
};

inline std::vector<float> ramp(std::size_t n, float scale = 0.25f) {
    std::vector<float> out(n);
    // Repeats every 17 elements. At the default scale it runs -1.0, -0.75 and so on up to 3.0,
    // then starts again. As 17 does not divide widths such as 32, 48 or 256, neighbouring rows
    // differ and a swapped axis changes the values.
    for (std::size_t i = 0; i < n; ++i) out[i] = scale * static_cast<float>(i % 17) - 1.0f;
    return out;
}

}  // namespace vestral::models::cohere::testing
