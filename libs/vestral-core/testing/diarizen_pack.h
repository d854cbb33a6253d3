#pragma once
// A DiariZen segmentation pack of the published conversion whose every weight is zero (f16): the
// pack the contract accepts, for tests that install, list or verify one without running it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "packs/gguf_write.h"
#include "speaker_packs/diarizen_pack_check.h"

namespace vestral::testing {

inline void write_zero_diarizen_pack(const std::filesystem::path& path,
                                     const ggml_runtime::PackMetadataMap& metadata = speaker_packs::diarizen_pack_metadata()) {
    const auto expected = speaker_packs::diarizen_expected_tensors();
    auto elements = [](const std::vector<std::uint64_t>& dims) {
        std::uint64_t n = 1;
        for (std::uint64_t d : dims) n *= d;
        return n;
    };
    std::uint64_t largest = 0;
    for (const auto& [name, dims] : expected) largest = std::max(largest, elements(dims));
    const std::vector<unsigned char> zeros(largest * 2, 0);
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    for (const auto& [name, dims] : expected) {
        tensors.push_back({name, dims, std::span(zeros).first(elements(dims) * 2), ggml_runtime::GgufPackTensorType::F16});
    }
    auto written = ggml_runtime::write_gguf_pack(path, metadata, tensors);
    EXPECT_TRUE(written) << (written ? "" : written.error().message);
}

}  // namespace vestral::testing
