#pragma once
// Tiny GGUF packs written through the pack writer, opened for the front ends' tensor loaders.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/audio_buffer.h"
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

class FrontendPack {
public:
    explicit FrontendPack(const std::vector<PackTensorValues>& tensors) {
        std::vector<ggml_runtime::GgufPackTensor> pack;
        for (const auto& t : tensors) {
            pack.push_back({t.name, t.dims,
                            {reinterpret_cast<const unsigned char*>(t.values.data()), t.values.size() * sizeof(float)}});
        }
        auto path = dir_ / "frontend.gguf";
        auto written = ggml_runtime::write_gguf_pack(path, {}, pack);
        EXPECT_TRUE(written) << (written ? "" : written.error().message);
        auto source = ggml_runtime::open_runtime_source(path);
        EXPECT_TRUE(source);
        auto probe = ggml_runtime::parse_gguf_runtime_source_bounded(*source);
        EXPECT_TRUE(probe);
        auto reader = ggml_runtime::new_gguf_tensor_reader(*source, probe->first,
                                                           std::make_shared<ggml_runtime::GgufTensorIndex>(probe->second));
        EXPECT_TRUE(reader);
        reader_ = std::move(*reader);
    }
    const ggml_runtime::GgufTensorReader& reader() const { return reader_; }

private:
    TempDir dir_;
    ggml_runtime::GgufTensorReader reader_;
};

inline audio::AudioBuffer mono(std::vector<float> samples, std::uint32_t rate = 16000, std::uint16_t channels = 1) {
    return {audio::AudioSamples::shared(std::move(samples)), rate, channels};
}

}  // namespace vestral::testing
