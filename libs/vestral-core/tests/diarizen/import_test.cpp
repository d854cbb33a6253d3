// The import of a seeded checkpoint of the published geometry into the "compact-v2" pack the
// registry's contract accepts, the segmenter it opens as, and the checkpoints the import refuses.
#include <gtest/gtest.h>

#include "models/diarizen_segmentation/import/tensor_table.h"
#include "reference_fixture.h"
#include "registry/speaker_segmenter.h"
#include "speaker_packs/diarizen_pack_check.h"

namespace vestral::models::diarizen_segmentation::test {
namespace {

TEST_F(DiariZenReference, PublishedCheckpointImportsToThePackTheContractAccepts) {
    EXPECT_TRUE(is_diarizen_checkpoint_folder(made_folder().path / "published"));
    testing::OpenedPack pack(published_pack());
    ASSERT_TRUE(pack.parsed);
    EXPECT_EQ(speaker_packs::check_diarizen_pack_contract(pack.metadata, pack.index), std::nullopt);
    EXPECT_EQ(pack.index.tensors().size(), 594u);
    const struct {
        const char* name;
        const char* type;
    } stored[] = {{"dz.tr.layers.0.attention.q_proj.weight", "f16"}, {"dz.tr.pos_conv_embed.conv.weight", "f16"},
                  {"dz.fe.conv_layers.0.conv.weight", "f16"},        {"dz.tr.layers.3.attention.gru_rel_pos_const", "f32"},
                  {"weight_sum.weight", "f32"},                      {"lnorm.bias", "f32"}};
    for (const auto& s : stored) {
        const auto* t = ggml_runtime::find_gguf_tensor_entry(pack.index, s.name);
        ASSERT_NE(t, nullptr) << s.name;
        EXPECT_EQ(t->type_name, s.type) << s.name;
    }
    auto segmenter = registry::open_speaker_segmenter(std::string(kArchitecture), *pack.source);
    ASSERT_TRUE(segmenter) << segmenter.error().text;
    const registry::SegmenterGeometry& g = (*segmenter)->geometry();
    EXPECT_EQ(g.window_samples, 256000u);
    EXPECT_EQ(g.step_samples, 25600u);
    EXPECT_EQ(g.frames, 799u);
    EXPECT_EQ(g.frame_step, 320u);
    EXPECT_EQ(g.receptive_field, 400u);
    EXPECT_EQ(g.speakers, 4u);
    EXPECT_EQ(g.speakers_per_frame, 4u);
    EXPECT_EQ(g.median_filter, 11u);
    // The whole network from its f16 pack through the registry's segmenter, as torch runs it.
    auto logprobs = (*segmenter)->segment(reference()["published.windows"].values);
    ASSERT_TRUE(logprobs) << logprobs.error().text;
    EXPECT_EQ(reference()["published.logprobs"].dims, (std::vector<std::int64_t>{16, 799, 1}));
    EXPECT_LE(testing::relative_to_peak(*logprobs, reference()["published.logprobs"].values), 2e-3);
    EXPECT_EQ((*segmenter)->kept_runtimes(), 1u);
    (*segmenter)->release();
    EXPECT_EQ((*segmenter)->kept_runtimes(), 0u);
}

// The weight norm folded as g·v/‖v‖ over each kernel tap, whichever spelling the pair was saved in.
TEST_F(DiariZenReference, PositionalWeightNormIsFoldedFromEitherSpelling) {
    for (const char* magnitude : {"weight_g", "parametrizations.weight.original0"}) {
        const std::string direction = std::string(magnitude) == "weight_g" ? "weight_v" : "parametrizations.weight.original1";
        const std::string prefix = "wavlm_model.encoder.transformer.pos_conv_embed.conv.";
        speaker_packs::EmbedderWeights upstream;
        upstream[prefix + magnitude] = {{1, 1, 2}, {2.0f, 10.0f}};
        upstream[prefix + direction] = {{2, 1, 2}, {3.0f, 1.0f, 4.0f, 0.0f}};  // tap norms 5 and 1
        auto compact = compact_diarizen_checkpoint(upstream);
        ASSERT_TRUE(compact) << compact.error();
        ASSERT_EQ(compact->size(), 1u) << magnitude;
        const auto& w = compact->at("dz.tr.pos_conv_embed.conv.weight");
        EXPECT_EQ(w.shape, (std::vector<std::uint64_t>{2, 1, 2}));
        EXPECT_EQ(w.values, (std::vector<float>{1.2f, 10.0f, 1.6f, 0.0f})) << magnitude;
    }
}

TEST_F(DiariZenReference, CheckpointsOfAnotherGeometryAreRefusedNamingTheTensor) {
    const struct {
        const char* variant;
        const char* names;  // in the refusal
    } cases[] = {
        {"reduced", "dz.fe.conv_layers.0.conv.weight"},  // 32 channels where the published network has 512
        {"full_layer", "dz.tr.layers.1."},               // one transformer layer where it has 24
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        auto converted = convert_local_diarizen_source_to_pack(testing::local_import_request("diarizen", made_folder().path / c.variant, dir.path() / "x.vstr"));
        ASSERT_FALSE(converted) << c.variant;
        EXPECT_NE(converted.error().message.find(c.names), std::string::npos) << converted.error().message;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.vstr"));
    }
}

}  // namespace
}  // namespace vestral::models::diarizen_segmentation::test
