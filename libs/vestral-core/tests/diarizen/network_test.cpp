// The DiariZen segmentation network against its float64 torch reference, stage by stage: at a
// reduced geometry (hidden 64, three layers, one without attention, the published conformer), with
// one transformer layer at the published widths, and with the matrices stored in f16.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "models/diarizen_segmentation/encoder/segmentation_graph.h"
#include "models/diarizen_segmentation/import/tensor_table.h"
#include "reference_fixture.h"

namespace vestral::models::diarizen_segmentation::test {
namespace {

constexpr double kF32Tolerance = 1e-4;
constexpr double kF16Tolerance = 2e-3;
constexpr std::uint64_t kWindow = 32000;

// Every stage of the network on `w` against the torch model of `variant`.
void expect_stages_follow_torch(const DiariZenWeights& w, const std::string& variant, double tolerance) {
    auto runtime = build_diarizen_runtime(w);
    ASSERT_TRUE(runtime) << runtime.error();
    DiariZenTaps taps;
    auto logprobs = compute_diarizen_log_probabilities(**runtime, reference()[variant + ".windows"].values, kSampleRate, &taps);
    ASSERT_TRUE(logprobs) << logprobs.error().message;
    auto near = [&](std::span<const float> actual, const std::string& name) {
        EXPECT_LE(testing::relative_to_peak(actual, reference()[variant + "." + name].values), tolerance) << name;
    };
    near(taps.features, "features");
    ASSERT_EQ(taps.hidden.size(), w.config.ffn_dims.size() + 1);
    for (std::size_t k = 0; k < taps.hidden.size(); ++k) near(taps.hidden[k], fmt::format("hidden.{}", k));
    near(taps.combined, "combined");
    near(taps.projected, "projected");
    ASSERT_EQ(taps.conformer.size(), w.head.conformer_layers);
    for (std::size_t k = 0; k < taps.conformer.size(); ++k) near(taps.conformer[k], fmt::format("conformer.{}", k));
    near(*logprobs, "logprobs");
}

TEST_F(DiariZenReference, EveryStageMatchesTorchAtAReducedGeometry) {
    const DiariZenWeights w = folder_weights("reduced", kWindow);
    EXPECT_EQ(w.config.hidden_size, 64u);
    EXPECT_EQ(w.config.remaining_heads, (std::vector<std::vector<std::uint64_t>>{{0, 2, 3}, {}, {1}}));
    EXPECT_EQ(w.head, speaker_packs::DiariZenHeadGeometry{});  // the published conformer and classifier
    EXPECT_EQ(w.frames(), 99u);
    EXPECT_EQ(reference()["reduced.logprobs"].dims, (std::vector<std::int64_t>{16, 99, 2}));
    expect_stages_follow_torch(w, "reduced", kF32Tolerance);
}

// A published window's 799 frames reach the far logarithmic buckets of the relative position bias.
TEST_F(DiariZenReference, EveryStageMatchesTorchOverAPublishedWindow) {
    const DiariZenWeights w = folder_weights("reduced", kWindowSamples);
    EXPECT_EQ(w.frames(), 799u);
    expect_stages_follow_torch(w, "reduced_long", kF32Tolerance);
}

TEST_F(DiariZenReference, OneLayerAtThePublishedWidthsMatchesTorch) {
    const DiariZenWeights w = folder_weights("full_layer", kWindow);
    EXPECT_EQ(w.config.hidden_size, 1024u);
    EXPECT_EQ(w.head.conformer_layers, 1u);
    expect_stages_follow_torch(w, "full_layer", kF32Tolerance);
}

TEST_F(DiariZenReference, MatricesStoredInF16StayNearTorch) {
    testing::TempDir dir;
    testing::OpenedPack pack(reduced_pack(dir.path(), kWindow));
    ASSERT_TRUE(pack.parsed);
    std::size_t narrowed = 0;
    for (const auto& t : pack.index.tensors()) {
        const bool matrix = std::ranges::count_if(t.dims, [](std::uint64_t d) { return d > 1; }) >= 2;
        EXPECT_EQ(t.type_name, matrix ? "f16" : "f32") << t.name;
        narrowed += matrix;
    }
    EXPECT_GT(narrowed, 0u);
    auto w = read_diarizen_weights(*pack.source);
    ASSERT_TRUE(w) << w.error().message;
    expect_stages_follow_torch(*w, "reduced", kF16Tolerance);
}

}  // namespace
}  // namespace vestral::models::diarizen_segmentation::test
