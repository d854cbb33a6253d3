/*
 * Writes the given tensors to a pack in a temporary folder, then opens and parses it and builds a
 * tensor reader over the result. The whole chain runs in the constructor, each step using what the
 * one before produced. The object keeps the folder, index and reader together, so references from
 * the accessors are good only while it lives.
 */
#pragma once
// Tiny f32 GGUF packs written through the pack writer and opened for the tensor readers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_tensor_data.h"
#include "packs/gguf_write.h"
#include "test_support.h"

namespace vestral::testing {

struct PackTensorValues {
    std::string name;
    std::vector<std::uint64_t> dims;  // innermost first
    std::vector<float> values;
};

class TensorPack {
public:
    explicit TensorPack(const std::vector<PackTensorValues>& tensors, const ggml_runtime::PackMetadataMap& metadata = {}) {
        std::vector<ggml_runtime::GgufPackTensor> pack;
        for (const auto& t : tensors) {
            // The length is in bytes: six floats give 24.
            pack.push_back({t.name, t.dims,
                            {reinterpret_cast<const unsigned char*>(t.values.data()), t.values.size() * sizeof(float)}});
        }
        auto path = dir_ / "pack.gguf";
        auto written = ggml_runtime::write_gguf_pack(path, metadata, pack);
        // The error is read only on failure, because a successful result holds none.
        EXPECT_TRUE(written) << (written ? "" : written.error().message);
        auto source = ggml_runtime::open_runtime_source(path);
        EXPECT_TRUE(source);
        auto probe = ggml_runtime::parse_gguf_runtime_source_bounded(*source);
        EXPECT_TRUE(probe);
        // The reader is given this same index, so `index()` shows the one it was built with.
        index_ = std::make_shared<ggml_runtime::GgufTensorIndex>(probe->second);
        auto reader = ggml_runtime::new_gguf_tensor_reader(*source, probe->first, index_);
        EXPECT_TRUE(reader);
        reader_ = std::move(*reader);
    }
    const ggml_runtime::GgufTensorReader& reader() const { return reader_; }
    const ggml_runtime::GgufTensorIndex& index() const { return *index_; }

private:
    // Declared first so it is destroyed last: the pack's folder is removed only after the reader
    // and index are gone.
    TempDir dir_;
    std::shared_ptr<ggml_runtime::GgufTensorIndex> index_;
    ggml_runtime::GgufTensorReader reader_;
};

}  // namespace vestral::testing
