// The FireRed conformer encoder on the seeded folder's pack: every layer's rows against the torch
// reference for short and long inputs, with the fused and the decomposed relative attention, and
// the refusals of inputs the subsampling cannot take.
#include "aed_fixture.h"
#include "ggml_runtime/execution_telemetry.h"
#include "models/firered_aed/encoder/encoder_graph.h"

namespace vestral::models::firered_aed {
namespace {

using test::AedCheckpoint;

std::unique_ptr<FireRedConformerEncoderRuntime> encoder_runtime(const test::OpenedPack& pack) {
    auto rt = build_firered_conformer_encoder_runtime(*pack.source, pack.config, ggml_runtime::GraphBackendKind::Cpu);
    EXPECT_TRUE(rt) << (rt ? "" : rt.error().to_string());
    return rt ? std::move(*rt) : nullptr;
}

TEST_F(AedCheckpoint, EncoderLayersMatchTheReferenceFusedAndDecomposed) {
    const test::OpenedPack pack(test::imported_pack());
    auto rt = encoder_runtime(pack);
    ASSERT_TRUE(rt);
    const auto& ref = test::reference();
    for (std::uint64_t frames : {7u, 8u, 100u, 2998u}) {
        const std::string f = std::to_string(frames);
        for (bool decomposed : {false, true}) {
            rt->decomposed_attention = decomposed;
            std::vector<std::vector<float>> taps;
            auto out = run_firered_aed_encoder_graph(*rt, ref["feat." + f].values, frames, &taps);
            ASSERT_TRUE(out) << out.error().to_string();
            EXPECT_EQ(out->frames, firered_encoder_frames(frames));
            ASSERT_EQ(taps.size(), 3u);
            for (std::size_t i = 0; i < taps.size(); ++i) {
                const std::string name = "enc." + f + "." + std::to_string(i);
                EXPECT_LT(test::relative_error(taps[i], ref[name].values), 1e-4) << name << (decomposed ? " decomposed" : " fused");
            }
            EXPECT_EQ(out->data, taps.back());
        }
    }
}

// Compute nodes (views and reshapes not counted) of one encoder run, as its telemetry counts them.
std::uint64_t encoder_compute_nodes(FireRedConformerEncoderRuntime& rt, std::span<const float> features, std::uint64_t frames) {
    const ggml_runtime::TelemetryList sink = ggml_runtime::new_telemetry_sink();
    const ggml_runtime::TelemetryList previous = ggml_runtime::swap_execution_telemetry(sink);
    auto out = run_firered_aed_encoder_graph(rt, features, frames);
    ggml_runtime::execution_telemetry_restore(previous);
    EXPECT_TRUE(out) << out.error().to_string();
    std::uint64_t nodes = 0;
    for (const auto& [backend, count] : ggml_runtime::collect_telemetry(sink).count_map_c) nodes += count;
    return nodes;
}

// The two forms agree within tolerance, so only the graph tells which one ran: per layer the fused
// form is five copies and the fused operation, the decomposed one two copies, the two score
// products, their sum, scale and mask, the softmax, the value copy, the context product and the
// merge copy: five compute nodes more.
TEST_F(AedCheckpoint, DecomposedSwitchBuildsTheAcceleratorAttentionOnTheCpu) {
    const test::OpenedPack pack(test::imported_pack());
    auto rt = encoder_runtime(pack);
    ASSERT_TRUE(rt);
    const std::vector<float>& features = test::reference()["feat.100"].values;
    rt->decomposed_attention = false;
    const std::uint64_t fused = encoder_compute_nodes(*rt, features, 100);
    rt->decomposed_attention = true;
    const std::uint64_t decomposed = encoder_compute_nodes(*rt, features, 100);
    ASSERT_GT(fused, 0u);
    EXPECT_EQ(decomposed, fused + 5 * pack.config.encoder_n_layers);
}

TEST_F(AedCheckpoint, EncoderRefusesInputsTheSubsamplingCannotTake) {
    const test::OpenedPack pack(test::imported_pack());
    auto rt = encoder_runtime(pack);
    ASSERT_TRUE(rt);
    const std::vector<float> six(6 * 80, 0.5f), seven(7 * 80, 0.5f);
    EXPECT_EQ(run_firered_aed_encoder_graph(*rt, {}, 0).error().to_string(), "firered-aed encoder requires at least one input frame");
    EXPECT_EQ(run_firered_aed_encoder_graph(*rt, six, 6).error().to_string(), "firered-aed encoder shape overflowed");
    EXPECT_EQ(run_firered_aed_encoder_graph(*rt, seven, 6).error().to_string(), "firered-aed encoder shape overflowed");
    auto one_frame = run_firered_aed_encoder_graph(*rt, seven, 7);
    ASSERT_TRUE(one_frame) << one_frame.error().to_string();
    EXPECT_EQ(one_frame->frames, 2u);
}

TEST(FireRedEncoderFrames, TwoStrideTwoConvolutionsOverSixExtraFrames) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{7, 2}, {8, 2}, {9, 3}, {100, 25}, {2998, 750}, {3001, 751}};
    for (auto [input, frames] : cases) EXPECT_EQ(firered_encoder_frames(input), frames) << input;
}

}  // namespace
}  // namespace vestral::models::firered_aed
