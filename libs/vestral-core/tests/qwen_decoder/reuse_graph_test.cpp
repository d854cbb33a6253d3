// The reusable decode graph: steps on its resident planes equal the host-history steps, and
// planes seeded from a host cache equal planes the graph wrote itself.
#include "decoder_fixture.h"
#include "models/qwen_decoder/resident_kv_seed.h"
#include "models/qwen_decoder/reuse_graph.h"

namespace vestral::models::qwen_decoder {
namespace {

using namespace test;

// Both ways of filling the planes run with the same input rows, so their hidden states can be
// compared position by position. The host path is the common reference, once for each host element
// type.
TEST(QwenReuseGraph, SeededAndSelfWrittenPlanesGiveTheHostHistorySteps) {
    for (KvElementType kv : {KvElementType::F32, KvElementType::Q8_0}) {
        SCOPED_TRACE(kv == KvElementType::F32 ? "f32 host, f16 resident" : "q8_0 host and resident");
        QwenDecoderRuntime rt = tiny_runtime(kQwen3, WeightType::F32, kv);
        const TinyWeights w = tiny_weights(kQwen3);
        // The capacity is the prompt plus the four steps compared below. Those steps feed prompt
        // rows 0 to 3 again, as row p - kPrompt, at positions kPrompt to kPrompt + 3.
        const std::uint64_t d = rt.geometry.d_model, span = kPrompt + 4;
        WholeDecoderStepOutput prefill = value_or_fail(prefill_whole_decoder_single(rt, w.prompt, kPrompt, kRopeBase));
        QwenHostKvCache cache = empty_cache(rt, span);
        ASSERT_TRUE(append_step_kv(cache, prefill, 0, kPrompt).has_value());

        // The graph writes the prompt itself, one position per step.
        ASSERT_TRUE(build_whole_decoder_reuse_graph(rt, span, kRopeBase).has_value());
        // The outputs are dropped: these steps run only to leave their keys and values in the
        // planes, in position order because each one attends to those before it.
        for (std::uint64_t p = 0; p < kPrompt; ++p) {
            value_or_fail(decode_step_whole_decoder_serial(rt, std::span(w.prompt).subspan(p * d, d), p));
        }
        std::vector<std::vector<float>> self_written;
        for (std::uint64_t p = kPrompt; p < span; ++p) {
            self_written.push_back(value_or_fail(decode_step_whole_decoder_serial(rt, std::span(w.prompt).subspan((p - kPrompt) * d, d), p)).hidden);
        }
        // Fresh planes seeded from the host cache.
        ASSERT_TRUE(build_whole_decoder_reuse_graph(rt, span, kRopeBase).has_value());
        // Only the kPrompt prompt positions are seeded, and after the rebuild, which starts new
        // planes. From kPrompt on, the graph's own steps write the planes.
        ASSERT_TRUE(seed_resident_kv_slot_from_host(rt, 0, span, cache, kPrompt).has_value());
        for (std::uint64_t p = kPrompt; p < span; ++p) {
            const std::span<const float> row = std::span(w.prompt).subspan((p - kPrompt) * d, d);
            const std::vector<float> seeded = value_or_fail(decode_step_whole_decoder_serial(rt, row, p)).hidden;
            WholeDecoderStepOutput host = value_or_fail(decode_step_whole_decoder_host(rt, row, p, cache, kRopeBase));
            // The host step returns its keys and values without storing them, so they must be
            // appended before the next position or that step would lack this one in its history.
            ASSERT_TRUE(append_step_kv(cache, host, p, 1).has_value());
            // f16 planes round what the host keeps in f32; q8_0 is the same bytes either way.
            EXPECT_LE(relative_to_peak(seeded, host.hidden), kv == KvElementType::F32 ? 3e-3 : 1e-5) << p;
            // The self-written prompt came from single steps, the seeded one from one prefill.
            // Under q8_0 this comparison therefore gets a far looser bound than the one against
            // the host, which shares the prefill.
            EXPECT_LE(relative_to_peak(seeded, self_written[p - kPrompt]), kv == KvElementType::F32 ? 3e-3 : 3e-2) << p;
        }
    }
}

TEST(QwenReuseGraph, StepsRefuseWithoutAFittingGraph) {
    QwenDecoderRuntime rt = tiny_runtime(kQwen2, WeightType::F32, KvElementType::F32);
    const std::vector<float> row(rt.geometry.d_model, 0.1f);
    const std::string prefix = "ggml cpu graph input tensors are unsupported: ";
    EXPECT_EQ(decode_step_whole_decoder_serial(rt, row, 0).error().to_string(), prefix + "whole-decoder reuse graph is not installed");
    ASSERT_TRUE(build_whole_decoder_reuse_graph(rt, 4, kRopeBase).has_value());
    // A capacity of 4 covers positions 0 to 3, so 4 is the first one refused.
    EXPECT_EQ(decode_step_whole_decoder_serial(rt, row, 4).error().to_string(),
              prefix + "whole-decoder host KV span does not match planned logical capacity");
    // Position 0 is in range, so the three-value row is what gets this step refused.
    EXPECT_EQ(decode_step_whole_decoder_serial(rt, std::span(row).first(3), 0).error().to_string(),
              prefix + "whole-decoder hidden width mismatch");
    // The last position in range runs although 0 to 2 were never written, and the earlier refusals
    // leave the graph usable.
    EXPECT_TRUE(decode_step_whole_decoder_serial(rt, row, 3).has_value());
}

TEST(QwenReuseGraph, ReleasingTheWorkingSetKeepsAHealthyGraphAndDropsAPoisonedOne) {
    QwenDecoderRuntime rt = tiny_runtime(kQwen2, WeightType::F32, KvElementType::F32);
    const std::vector<float> row(rt.geometry.d_model, 0.1f);
    // Each call rebuilds the graph, so neither run inherits planes from the other. The second
    // step's hidden row depends on position 0, so an exact match shows that the release lost
    // nothing.
    auto two_steps = [&](bool release_between) {
        EXPECT_TRUE(build_whole_decoder_reuse_graph(rt, 4, kRopeBase).has_value());
        value_or_fail(decode_step_whole_decoder_serial(rt, row, 0));
        if (release_between) release_qwen_decoder_working_set(rt);
        EXPECT_NE(rt.reuse_graph, nullptr);
        return value_or_fail(decode_step_whole_decoder_serial(rt, row, 1)).hidden;
    };
    // The planes keep position 0 across the release.
    EXPECT_EQ(two_steps(true), two_steps(false));
    // The flag is set by hand on the healthy graph the last two_steps call left installed.
    rt.reuse_graph->session.graph().poisoned = true;
    release_qwen_decoder_working_set(rt);
    EXPECT_EQ(rt.reuse_graph, nullptr);
    // The host-history path still runs after the release.
    QwenHostKvCache cache = empty_cache(rt, 1);
    EXPECT_TRUE(decode_step_whole_decoder_host(rt, row, 0, cache, kRopeBase).has_value());
}

}  // namespace
}  // namespace vestral::models::qwen_decoder

namespace vestral::models::qwen_decoder {
namespace {

using namespace test;

TEST(QwenReuseGraph, KvPolicyDropsTheInstalledGraphAndNeedsABlockedHeadWidth) {
    QwenDecoderRuntime rt = tiny_runtime(kQwen3, WeightType::F32, KvElementType::F32);
    ASSERT_TRUE(build_whole_decoder_reuse_graph(rt, 4, kRopeBase).has_value());
    ASSERT_TRUE(apply_qwen_kv_cache_policy(rt, true).has_value());
    // The policy changes the element type of the resident planes, so a graph built for the former
    // type cannot stay.
    EXPECT_EQ(rt.reuse_graph, nullptr);
    EXPECT_EQ(rt.resident_kv_element_type, KvElementType::Q8_0);
    // ggml's q8_0 packs 32 values to a block, and 100 is three blocks and 4 values over. The f16
    // policy below has no blocks and accepts the same width.
    rt.geometry.head_dim = 100;
    EXPECT_EQ(apply_qwen_kv_cache_policy(rt, true).error(), "llm KV cache policy is incompatible with decoder head_dim");
    EXPECT_TRUE(apply_qwen_kv_cache_policy(rt, false).has_value());
    EXPECT_EQ(rt.resident_kv_element_type, KvElementType::F16);
}

TEST(QwenReuseGraph, TheSerialStepInHostModeIsTheHostHistoryStep) {
    QwenDecoderRuntime rt = tiny_runtime(kQwen2, WeightType::F32, KvElementType::F32);
    const TinyWeights w = tiny_weights(kQwen2);
    const std::uint64_t d = rt.geometry.d_model;
    QwenHostKvCache cache = empty_cache(rt, kPrompt + 1);
    ASSERT_TRUE(append_step_kv(cache, value_or_fail(prefill_whole_decoder_single(rt, w.prompt, kPrompt, kRopeBase)), 0, kPrompt).has_value());
    // With this set, the serial overload that takes a cache gives the host step's result and
    // installs no reuse graph.
    rt.host_only = true;
    const std::span<const float> row(w.prompt.data(), d);
    WholeDecoderStepOutput serial = value_or_fail(decode_step_whole_decoder_serial(rt, row, kPrompt, cache, kPrompt + 1, kPrompt + 1, kRopeBase));
    // Nothing is appended between the two calls, so both read the same kPrompt positions of
    // history and can be compared exactly.
    WholeDecoderStepOutput host = value_or_fail(decode_step_whole_decoder_host(rt, row, kPrompt, cache, kRopeBase));
    EXPECT_EQ(serial.hidden, host.hidden);
    EXPECT_EQ(serial.layer_kv.size(), rt.geometry.n_layers);
    EXPECT_EQ(rt.reuse_graph, nullptr);
    // A span of kPrompt ends at position kPrompt - 1, one short of this step, and disagrees with
    // the planned capacity of kPrompt + 1.
    EXPECT_EQ(decode_step_whole_decoder_serial(rt, row, kPrompt, cache, kPrompt, kPrompt + 1, kRopeBase).error().to_string(),
              "ggml cpu graph input tensors are unsupported: whole-decoder host KV span does not match planned logical capacity");
}

}  // namespace
}  // namespace vestral::models::qwen_decoder
