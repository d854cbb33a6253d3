#pragma once
// The seeded encoder of make_encoder.py: its weights regenerated from the script's recipes and
// written as a pack (f32, or f16 for the matrices), read back and placed in an encoder runtime.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../nn/nn_fixture.h"
#include "common/half_float.h"
#include "models/cohere/encoder_graph.h"
#include "pack_fixture.h"
#include "written_pack.h"

namespace vestral::models::cohere::testing {

using nn::test::Goldens;
using nn::test::relative_to_largest;

inline constexpr std::uint64_t kEncoderFrameCounts[] = {1, 9, 100};

inline const Goldens& encoder_goldens() {
    static const Goldens goldens(std::string(VESTRAL_TEST_SOURCE_DIR) + "/encoder.bin");
    return goldens;
}

// Every weight of the script, rounded to f16 as the script rounds it; `f16_matrices` stores the
// linear weights as f16 (the rest stays f32, as an import keeps it).
inline std::vector<PackTensor> encoder_pack_tensors(bool f16_matrices) {
    std::vector<PackTensor> out;
    for (const auto& [key, recipe] : encoder_goldens().all()) {
        if (!key.starts_with("recipe.")) continue;
        const std::string name = key.substr(7);
        std::vector<std::uint64_t> dims;
        for (float v : encoder_goldens()["dims." + name].values) dims.push_back(static_cast<std::uint64_t>(v));
        std::uint64_t count = 1;
        for (std::uint64_t d : dims) count *= d;
        auto values = nn::test::stream_values(static_cast<std::uint64_t>(recipe.values[0]), count, recipe.values[1], recipe.values[2]);
        for (float& v : values) v = ggml_runtime::half_to_float(ggml_runtime::float_to_half(v));
        const bool matrix = dims.size() == 2 && !name.starts_with("enc.pre.conv.") && name.ends_with(".weight") && !name.ends_with("pos_bias_u");
        out.push_back({name, dims, std::move(values), f16_matrices && matrix ? ggml_runtime::GgufPackTensorType::F16 : ggml_runtime::GgufPackTensorType::F32});
    }
    return out;
}

struct EncoderUnderTest {
    std::unique_ptr<WrittenPack> pack;
    std::optional<CohereEncoderWeights> weights;
    std::unique_ptr<CohereEncoderRuntime> runtime;
};

inline void build_encoder(EncoderUnderTest& out, bool f16_matrices) {
    out.pack = std::make_unique<WrittenPack>(encoder_pack_tensors(f16_matrices));
    auto weights = build_cohere_encoder_weights(out.pack->reader(), kTinyHparams, {});
    ASSERT_TRUE(weights) << weights.error().to_string();
    out.weights = std::move(*weights);
    // The sandboxed parse would re-run this test program as its helper.
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    auto runtime = build_cohere_encoder_runtime(*out.weights, kTinyHparams, *out.pack->source(), ggml_runtime::GraphBackendKind::Cpu);
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    out.runtime = std::move(*runtime);
}

inline CohereEncoderFeatures mel_features(std::uint64_t frames) {
    const auto& mel = encoder_goldens()["mel." + std::to_string(frames)];
    return {mel.values, static_cast<std::uint64_t>(mel.dims[1]), static_cast<std::uint64_t>(mel.dims[0])};
}

}  // namespace vestral::models::cohere::testing
