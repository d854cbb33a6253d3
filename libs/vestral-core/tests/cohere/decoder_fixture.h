#pragma once
// The seeded decoder of make_text_decoder.py: its weights regenerated from the script's recipes and
// written as a pack (f32, f16 or q8_0 projections), read back and placed in a decoder runtime.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../nn/nn_fixture.h"
#include "common/half_float.h"
#include "models/cohere/cross_cache.h"
#include "models/cohere/decode_step.h"
#include "models/cohere/decoder_layer_step.h"
#include "pack_fixture.h"
#include "written_pack.h"

namespace vestral::models::cohere::testing {

using nn::test::Goldens;
using nn::test::relative_to_largest;
using ggml_runtime::GgufPackTensorType;

inline constexpr std::uint32_t kDecoderEot = 3;

inline const Goldens& decoder_goldens() {
    static const Goldens goldens(std::string(VESTRAL_TEST_SOURCE_DIR) + "/decoder.bin");
    return goldens;
}

inline std::vector<std::uint32_t> golden_ids(const std::string& name) {
    std::vector<std::uint32_t> out;
    for (float v : decoder_goldens()[name].values) out.push_back(static_cast<std::uint32_t>(v));
    return out;
}

// The projection matrices take `matrix_type`; tables, norms and biases stay f32. `edit` may
// change a tensor's values before it is written.
inline std::vector<PackTensor> decoder_pack_tensors(GgufPackTensorType matrix_type,
                                                    const std::function<void(const std::string&, std::vector<float>&)>& edit = {}) {
    std::vector<PackTensor> out;
    for (const auto& [key, recipe] : decoder_goldens().all()) {
        if (!key.starts_with("recipe.")) continue;
        const std::string name = key.substr(7);
        std::vector<std::uint64_t> dims;
        for (float v : decoder_goldens()["dims." + name].values) dims.push_back(static_cast<std::uint64_t>(v));
        std::uint64_t count = 1;
        for (std::uint64_t d : dims) count *= d;
        auto values = nn::test::stream_values(static_cast<std::uint64_t>(recipe.values[0]), count, recipe.values[1], recipe.values[2]);
        for (float& v : values) v = ggml_runtime::half_to_float(ggml_runtime::float_to_half(v));
        if (edit) edit(name, values);
        const bool matrix = dims.size() == 2 && name.starts_with("dec.blk.");
        // q8_0 blocks are 32 wide: rows of 48 stay f16.
        const GgufPackTensorType type = matrix_type == GgufPackTensorType::Q8_0 && dims[0] % 32 != 0 ? GgufPackTensorType::F16 : matrix_type;
        out.push_back({name, dims, std::move(values), matrix ? type : GgufPackTensorType::F32});
    }
    return out;
}

inline CohereEncoderRows decoder_rows() {
    const auto& rows = decoder_goldens()["rows"];
    return {rows.values, static_cast<std::uint64_t>(rows.dims[1]), static_cast<std::uint64_t>(rows.dims[0])};
}

// Self span for the prompt and the whole budget, cross resident above the logical frames.
inline CohereDecoderPlan decoder_plan(std::uint64_t self_logical = 72) { return {{self_logical, 80, 128}, {13, 16, 16}}; }

struct DecoderUnderTest {
    std::unique_ptr<WrittenPack> pack;
    std::optional<CohereDecoderWeights> weights;
    std::unique_ptr<CohereDecoderRuntime> runtime;
};

inline void build_decoder(DecoderUnderTest& out, GgufPackTensorType matrix_type, bool reusable = true,
                          const std::function<void(const std::string&, std::vector<float>&)>& edit = {}, bool from_pack = false) {
    out.pack = std::make_unique<WrittenPack>(decoder_pack_tensors(matrix_type, edit));
    auto weights = build_cohere_decoder_weights(out.pack->reader(), kTinyHparams);
    ASSERT_TRUE(weights) << weights.error().to_string();
    out.weights = std::move(*weights);
    CohereDecoderBuild build{decoder_plan(), kTinyHparams.decoder_d_model};
    build.reusable_graph = reusable;
    if (from_pack) build.weight_source = out.pack->source();
    // The sandboxed parse would re-run this test program as its helper.
    const vestral::testing::ScopedEnv in_process("VESTRAL_GGUF_C_PARSER_SANDBOX", "off");
    auto runtime = build_cohere_decoder_runtime(*out.weights, kTinyHparams, build);
    ASSERT_TRUE(runtime) << runtime.error().to_string();
    out.runtime = std::move(*runtime);
    auto filled = populate_cohere_cross_cache(*out.runtime, 0, decoder_rows());
    ASSERT_TRUE(filled) << filled.error().to_string();
}

}  // namespace vestral::models::cohere::testing
