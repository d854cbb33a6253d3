// Low-rank adapters on the layer projections: a runtime with adapters equals one whose pack holds
// each adapted matrix with the adapter's product added, and a target that does not fit is refused.
#include <algorithm>

#include "decoder_fixture.h"

namespace vestral::models::qwen_decoder {
namespace {

using namespace test;

struct Adapter {
    std::string name;
    std::uint64_t input, output, rank;
    std::vector<float> a, b;  // [input, rank] and [rank, output], input / rank fastest
};

Adapter adapter(const std::string& name, std::uint64_t input, std::uint64_t output, std::uint64_t stream) {
    const std::uint64_t rank = 2;
    return {name, input, output, rank, stream_values(stream, input * rank, 0.3, 0), stream_values(stream + 1, rank * output, 0.3, 0)};
}

TEST(QwenLora, AdaptersEqualTheirProductMergedIntoThePack) {
    const auto& g = kQwen3.geometry;
    const std::uint64_t q = g.n_heads * g.head_dim;
    const Adapter adapters[] = {adapter("blk.0.attn_q.weight", g.d_model, q, 501), adapter("blk.1.attn_output.weight", q, g.d_model, 503),
                                adapter("blk.1.ffn_down.weight", g.ffn_dim, g.d_model, 505)};
    testing::TempDir dir;
    const auto merged = write_tiny_pack(dir, kQwen3, WeightType::F32, "", "", [&](TinyWeights& w) {
        for (const Adapter& ad : adapters) {
            // Row o of the stored matrix holds output o over the inputs.
            auto& t = *std::ranges::find(w.tensors, ad.name, &TinyTensor::name);
            for (std::uint64_t o = 0; o < ad.output; ++o) {
                for (std::uint64_t i = 0; i < ad.input; ++i) {
                    for (std::uint64_t r = 0; r < ad.rank; ++r) t.values[o * ad.input + i] += ad.b[o * ad.rank + r] * ad.a[r * ad.input + i];
                }
            }
        }
    });
    testing::TempDir other;
    const auto base = write_tiny_pack(other, kQwen3, WeightType::F32);
    std::vector<QwenLoraTarget> targets;
    for (const Adapter& ad : adapters) targets.push_back({ad.name, ad.a, ad.b, ad.rank, ad.input, ad.output});
    QwenDecoderRuntimeOptions options;
    options.lora_targets = targets;
    auto adapted = load_tiny_pack_with(base, kQwen3, options);
    ASSERT_TRUE(adapted.has_value()) << adapted.error().message;
    auto reference = load_tiny_pack(merged, kQwen3);
    auto plain = load_tiny_pack(base, kQwen3);
    ASSERT_TRUE(reference.has_value() && plain.has_value());
    const TinyWeights w = tiny_weights(kQwen3);
    const auto a = value_or_fail(prefill_whole_decoder_single(*adapted, w.prompt, kPrompt, kRopeBase)).hidden;
    const auto r = value_or_fail(prefill_whole_decoder_single(*reference, w.prompt, kPrompt, kRopeBase)).hidden;
    const auto p = value_or_fail(prefill_whole_decoder_single(*plain, w.prompt, kPrompt, kRopeBase)).hidden;
    EXPECT_LE(relative_to_peak(a, r), 1e-5);
    // The adapters matter at this scale.
    EXPECT_GT(relative_to_peak(p, r), 1e-2);

    targets[1].output_dim = q;
    options.lora_targets = targets;
    auto refused = load_tiny_pack_with(base, kQwen3, options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "qwen LoRA target 'blk.1.attn_output.weight' does not fit its projection [128, 64]");
}

}  // namespace
}  // namespace vestral::models::qwen_decoder
