// ReDimNet2 against its float64 torch reference, stage by stage, at a small seeded geometry of the
// published layout; the trained tiny embedder telling the fixture voices apart, in the engine; and
// the refusals of audio and packs it cannot take.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "models/redimnet/encoder/embedding_graph.h"
#include "models/redimnet/runtime/runtime.h"
#include "packs/runtime_source.h"
#include "reference_fixture.h"
#include "registry/speaker_embedder.h"
#include "speaker_packs/speaker_pack_import.h"

namespace vestral::models::redimnet::test {
namespace {

constexpr double kF32Tolerance = 1e-4;

std::unique_ptr<RedimnetRuntime> runtime_from_pack(const std::filesystem::path& pack) {
    testing::OpenedMetadata opened(pack);
    if (!opened.parsed) return nullptr;
    auto geometry = geometry_from_metadata(opened.metadata);
    EXPECT_TRUE(geometry) << (geometry ? "" : geometry.error());
    auto weights = speaker_packs::read_pack_weights(*opened.source);
    EXPECT_TRUE(weights) << (weights ? "" : weights.error().message);
    if (!geometry || !weights) return nullptr;
    auto shapes = check_redimnet_tensors(*weights, *geometry);
    EXPECT_TRUE(shapes) << (shapes ? "" : shapes.error().message);
    if (!shapes) return nullptr;
    auto runtime = build_redimnet_runtime(*weights, *geometry, *shapes);
    EXPECT_TRUE(runtime) << (runtime ? "" : runtime.error());
    return runtime ? std::move(*runtime) : nullptr;
}

TEST_F(RedimnetReference, EveryStageMatchesTorchAtASeededGeometry) {
    auto rt = runtime_from_pack(imported_pack("seeded"));
    ASSERT_TRUE(rt);
    // The geometry came from the checkpoint's model_config through the pack's metadata.
    ASSERT_EQ(rt->geometry.stages.size(), 6u);
    EXPECT_EQ(rt->geometry.width(), 128u);
    EXPECT_EQ(rt->geometry.total_time_stride(), 4u);
    EXPECT_EQ(rt->geometry.pooled_rows(), 32u);

    auto features = audio_frontend::compute_conv_stft_log_mel(rt->frontend, testing::float_wav_samples(made_folder().path / "clip.wav"));
    ASSERT_TRUE(features);
    EXPECT_EQ(features->frames, (32000 + 160 - 400) / 160 + 1);
    EXPECT_LE(testing::relative_to_peak(features->values, reference()["features"].values), kF32Tolerance);

    RedimnetTaps taps;
    auto embedding = compute_redimnet_embedding(*rt, *features, &taps);
    ASSERT_TRUE(embedding) << embedding.error();
    EXPECT_EQ(reference()["stem"].dims[1], std::int64_t(features->frames / 4 * 4));
    EXPECT_LE(testing::relative_to_peak(taps.stem, reference()["stem"].values), kF32Tolerance);
    ASSERT_EQ(taps.stages.size(), 6u);
    for (std::size_t s = 0; s < 6; ++s) {
        const std::string name = fmt::format("stage{}", s);
        ASSERT_EQ(taps.stages[s].size(), reference()[name].values.size()) << name;
        EXPECT_LE(testing::relative_to_peak(taps.stages[s], reference()[name].values), kF32Tolerance) << name;
    }
    EXPECT_LE(testing::relative_to_peak(taps.head, reference()["head"].values), kF32Tolerance);
    EXPECT_LE(testing::relative_to_peak(taps.pooled, reference()["pool"].values), kF32Tolerance);
    EXPECT_LE(testing::relative_to_peak(*embedding, reference()["embedding"].values), kF32Tolerance);
    EXPECT_GE(testing::cosine(*embedding, reference()["embedding"].values), 0.9999);

    // Eight frames starting on a spike: the pre-emphasis reflects the first sample, and the
    // pooling's spread over so few frames is the unbiased one.
    auto edge = audio_frontend::compute_conv_stft_log_mel(rt->frontend, testing::float_wav_samples(made_folder().path / "edge.wav"));
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->frames, 8u);
    EXPECT_LE(testing::relative_to_peak(edge->values, reference()["edge.features"].values), kF32Tolerance);
    RedimnetTaps edge_taps;
    auto edge_embedding = compute_redimnet_embedding(*rt, *edge, &edge_taps);
    ASSERT_TRUE(edge_embedding) << edge_embedding.error();
    EXPECT_LE(testing::relative_to_peak(edge_taps.spread, reference()["edge.spread"].values), kF32Tolerance);
    EXPECT_LE(testing::relative_to_peak(*edge_embedding, reference()["edge.embedding"].values), kF32Tolerance);
}

// Through the registry's embedder, on its owner pool: the trained tiny network as torch has it,
// one voice close to itself across texts and far from the other.
TEST_F(RedimnetReference, TinyEmbedderSeparatesTheFixtureVoices) {
    auto source = ggml_runtime::open_runtime_source(imported_pack("tiny"));
    ASSERT_TRUE(source);
    auto embedder = registry::open_speaker_embedder("redimnet2", *source);
    ASSERT_TRUE(embedder) << embedder.error().to_string();
    std::map<std::string, std::vector<float>> e;
    for (const char* name : {"enrol_a.wav", "heldout_a.wav", "enrol_b.wav", "heldout_b.wav", "heldout_c.wav"}) {
        auto embedded = (*embedder)->embed(fixture_samples(name), 16000);
        ASSERT_TRUE(embedded) << embedded.error().to_string();
        EXPECT_GE(testing::cosine(*embedded, reference()[std::string("tiny.") + name].values), 0.9999) << name;
        e[name] = std::move(*embedded);
    }
    EXPECT_EQ((*embedder)->kept_runtimes(), 1u);
    EXPECT_GE(testing::cosine(e["enrol_a.wav"], e["heldout_a.wav"]), 0.9);
    EXPECT_LE(testing::cosine(e["enrol_a.wav"], e["enrol_b.wav"]), 0.3);
    EXPECT_LE(testing::cosine(e["enrol_a.wav"], e["heldout_b.wav"]), 0.3);
    (*embedder)->release();
    EXPECT_EQ((*embedder)->kept_runtimes(), 0u);
}

TEST_F(RedimnetReference, EmbedderRefusesAudioItCannotTake) {
    auto source = ggml_runtime::open_runtime_source(imported_pack("tiny"));
    ASSERT_TRUE(source);
    auto embedder = registry::open_speaker_embedder("redimnet2", *source);
    ASSERT_TRUE(embedder);
    EXPECT_EQ((*embedder)->embed(std::vector<float>(16000, 0.1f), 8000).error().to_string(), "speaker embedder requires 16 kHz mono audio, got 8000 Hz");
    // The tiny network strides time by 2: 400 samples make the two frames it needs, 399 one.
    EXPECT_EQ((*embedder)->embed(std::vector<float>(399, 0.1f), 16000).error().to_string(), "audio is too short to embed (need at least one frame)");
    // Two frames of a constant: no spread to normalise by, and the pooling's floor keeps it finite.
    auto two = (*embedder)->embed(std::vector<float>(400, 0.1f), 16000);
    ASSERT_TRUE(two) << two.error().to_string();
    for (float v : *two) EXPECT_TRUE(std::isfinite(v));
}

// A pack whose stem kernel is not the shape its metadata gives: refused when first used, naming the
// tensor and both shapes; the importer refuses such a checkpoint the same way.
TEST_F(RedimnetReference, AWrongStemShapeNamesTheTensorAndBothShapes) {
    testing::OpenedMetadata opened(imported_pack("tiny"));
    ASSERT_TRUE(opened.parsed);
    auto weights = speaker_packs::read_pack_weights(*opened.source);
    ASSERT_TRUE(weights);
    auto& stem = weights->at("stem.0.weight");
    stem.shape = {4, 1, 1, 9};
    auto geometry = geometry_from_metadata(opened.metadata);
    ASSERT_TRUE(geometry);
    const std::string refusal = "tensor 'stem.0.weight' has shape [4, 1, 1, 9], expected [4, 1, 3, 3]";
    auto checked = check_redimnet_tensors(*weights, *geometry);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, refusal);

    testing::TempDir dir;
    ggml_runtime::PackMetadataMap metadata;
    put_geometry_metadata(metadata, *geometry);
    auto written = speaker_packs::write_speaker_pack(testing::local_import_request("redimnet-bad-stem", dir.path(), dir.path() / "bad.vstr"),
                                                     {kFamily, kArchitecture}, *weights, metadata);
    ASSERT_TRUE(written) << written.error().message;
    auto source = ggml_runtime::open_runtime_source(*written);
    ASSERT_TRUE(source);
    auto embedder = registry::open_speaker_embedder("redimnet2", *source);
    ASSERT_TRUE(embedder) << embedder.error().to_string();
    auto embedded = (*embedder)->embed(fixture_samples("enrol_a.wav"), 16000);
    ASSERT_FALSE(embedded);
    EXPECT_EQ(embedded.error().to_string(), "speaker-embedding model is unavailable: " + refusal);
}

}  // namespace
}  // namespace vestral::models::redimnet::test
