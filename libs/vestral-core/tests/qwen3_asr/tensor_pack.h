#pragma once
// A small pack of the test's own tensors written to `path`, and the tensor reader over it.
#include <gtest/gtest.h>

#include <filesystem>
#include <span>

#include "packs/gguf_write.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"

namespace vestral::models::qwen::test {

inline ggml_runtime::GgufTensorReader written_tensor_reader(const std::filesystem::path& path, const ggml_runtime::PackMetadataMap& metadata,
                                                            std::span<const ggml_runtime::GgufPackTensor> tensors) {
    auto ok = ggml_runtime::write_gguf_pack(path, metadata, tensors);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().to_string());
    auto source = ggml_runtime::open_runtime_source(path);
    EXPECT_TRUE(source);
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    EXPECT_TRUE(reader) << (reader ? "" : reader.error().to_string());
    return *reader;
}

}  // namespace vestral::models::qwen::test
