// The WeSpeaker ResNet against its float64 torch reference, stage by stage, at the published
// geometry; and the trained tiny embedder telling the fixture voices apart, in the engine.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "execution_scope.h"
#include "models/wespeaker_resnet/encoder/embedding_graph.h"
#include "models/wespeaker_resnet/frontend/features.h"
#include "models/wespeaker_resnet/runtime/runtime.h"
#include "packs/runtime_source.h"
#include "reference_fixture.h"
#include "registry/speaker_embedder.h"

namespace vestral::models::wespeaker_resnet::test {
namespace {

// Bounds what relative_to_peak returns, so a stage with large activations and one with small ones
// are held to the same standard instead of to one absolute error.
constexpr double kF32Tolerance = 1e-4;

struct Built {
    std::unique_ptr<WespeakerRuntime> runtime;
    speaker_packs::EmbedderWeights weights;
};

// ASSERT_* works only in a function returning void, so this helper reports with EXPECT_* and
// carries on. A failed runtime build comes back as a null runtime, so a test that runs the network
// asserts on it first.
Built built_from_pack(const std::string& variant) {
    auto source = ggml_runtime::open_runtime_source(imported_pack(variant));
    EXPECT_TRUE(source);
    auto weights = speaker_packs::read_pack_weights(*source);
    EXPECT_TRUE(weights) << (weights ? "" : weights.error().message);
    auto geometry = check_wespeaker_tensors(*weights);
    EXPECT_TRUE(geometry) << (geometry ? "" : geometry.error().message);
    auto runtime = build_wespeaker_runtime(*weights, *geometry);
    EXPECT_TRUE(runtime) << (runtime ? "" : runtime.error());
    // The weights are moved out last, because the tensor check and the runtime build above both
    // read them.
    return {runtime ? std::move(*runtime) : nullptr, std::move(*weights)};
}

TEST_F(WespeakerReference, FeaturesMatchTorchaudiosKaldiFbank) {
    auto features = wespeaker_features(testing::float_wav_samples(made_folder().path / "clip.wav"));
    ASSERT_TRUE(features);
    // Windows of 400 samples advance by 160, and a last partial window is dropped: 31600 / 160 is
    // 197 in integer division, so the 32000 samples of the clip give 198 frames.
    EXPECT_EQ(features->fbank.frames, 1 + (32000 - 400) / 160);
    EXPECT_LE(testing::relative_to_peak(features->fbank.values, reference()["fbank"].values), kF32Tolerance);
    EXPECT_LE(testing::relative_to_peak(features->normalised.values, reference()["features"].values), kF32Tolerance);
}

TEST_F(WespeakerReference, EveryStageMatchesTorchAtThePublishedGeometry) {
    Built b = built_from_pack("published");
    ASSERT_TRUE(b.runtime);
    EXPECT_EQ(b.runtime->geometry.blocks, (std::array<std::uint64_t, 4>{3, 4, 6, 3}));
    EXPECT_EQ(b.runtime->geometry.channels, 32u);
    EXPECT_EQ(b.runtime->geometry.embedding, 256u);
    auto features = wespeaker_features(testing::float_wav_samples(made_folder().path / "clip.wav"));
    ASSERT_TRUE(features);
    // Passing the taps makes the same run hand back its intermediate outputs. They are compared in
    // network order, so the first failing line points at the stage where the two implementations
    // part.
    WespeakerTaps taps;
    auto embedding = compute_wespeaker_embedding(*b.runtime, features->normalised, &taps);
    ASSERT_TRUE(embedding) << embedding.error();
    EXPECT_LE(testing::relative_to_peak(taps.stem, reference()["stem"].values), kF32Tolerance);
    // Fatal, because the loop below indexes four stages.
    ASSERT_EQ(taps.stages.size(), 4u);
    for (std::size_t s = 0; s < 4; ++s) {
        const std::string name = fmt::format("layer{}", s + 1);
        // The stage comes back as flat values, so its element count is tied to the reference shape
        // first: the count divided by the first two dimensions has to give the third.
        EXPECT_EQ(static_cast<std::int64_t>(taps.stages[s].size() / (reference()[name].dims[0] * reference()[name].dims[1])), reference()[name].dims[2]);
        EXPECT_LE(testing::relative_to_peak(taps.stages[s], reference()[name].values), kF32Tolerance) << name;
    }
    EXPECT_LE(testing::relative_to_peak(taps.pooled, reference()["pool"].values), kF32Tolerance);
    EXPECT_LE(testing::relative_to_peak(*embedding, reference()["embedding"].values), kF32Tolerance);
    EXPECT_GE(cosine(*embedding, reference()["embedding"].values), 0.99999);
}

TEST_F(WespeakerReference, BothPublishedNamingsImportToTheSamePack) {
    Built wrapped = built_from_pack("published"), plain = built_from_pack("original");
    // Equal sizes, together with every name of one pack being found in the other, prove that both
    // hold the same set of names.
    ASSERT_EQ(wrapped.weights.size(), plain.weights.size());
    for (const auto& [name, tensor] : wrapped.weights) {
        ASSERT_TRUE(plain.weights.contains(name)) << name;
        // Exact equality, with no tolerance: the two namings carry the same numbers, and the
        // import must not alter them.
        EXPECT_EQ(plain.weights.at(name).values, tensor.values) << name;
    }
    // The name sets are already known to be equal, so looking for each leftover name in one pack
    // covers both.
    EXPECT_FALSE(plain.weights.contains("projection.weight"));
    EXPECT_FALSE(wrapped.weights.contains("bn1.num_batches_tracked"));
}

// Through the registry's embedder, on its owner pool: the trained tiny network as torch has it,
// one voice close to itself across texts and far from the other.
TEST_F(WespeakerReference, TinyEmbedderSeparatesTheFixtureVoices) {
    auto source = ggml_runtime::open_runtime_source(imported_pack("tiny"));
    ASSERT_TRUE(source);
    auto embedder = registry::open_speaker_embedder("wespeaker-resnet", *source);
    ASSERT_TRUE(embedder) << embedder.error().to_string();
    std::map<std::string, std::vector<float>> e;
    // The clip heldout_c.wav is compared with torch alone; the voice comparisons below use the a
    // and b clips.
    for (const char* name : {"enrol_a.wav", "heldout_a.wav", "enrol_b.wav", "heldout_b.wav", "heldout_c.wav"}) {
        auto embedded = (*embedder)->embed(fixture_samples(name), 16000);
        ASSERT_TRUE(embedded) << embedded.error().to_string();
        EXPECT_GE(cosine(*embedded, reference()[std::string("tiny.") + name].values), 0.99999) << name;
        e[name] = std::move(*embedded);
    }
    // Five clips went through and one runtime is kept, so the calls reuse it; release() must then
    // bring the count to zero.
    EXPECT_EQ((*embedder)->kept_runtimes(), 1u);
    EXPECT_GE(cosine(e["enrol_a.wav"], e["heldout_a.wav"]), 0.9);
    EXPECT_LE(cosine(e["enrol_a.wav"], e["enrol_b.wav"]), 0.3);
    EXPECT_LE(cosine(e["enrol_a.wav"], e["heldout_b.wav"]), 0.3);
    (*embedder)->release();
    EXPECT_EQ((*embedder)->kept_runtimes(), 0u);
}

TEST_F(WespeakerReference, EmbedderRefusesAudioItCannotTake) {
    auto source = ggml_runtime::open_runtime_source(imported_pack("tiny"));
    ASSERT_TRUE(source);
    auto embedder = registry::open_speaker_embedder("wespeaker-resnet", *source);
    ASSERT_TRUE(embedder);
    // 16000 samples are plenty for a frame, so the refusal can come only from the rate.
    EXPECT_EQ((*embedder)->embed(std::vector<float>(16000, 0.1f), 44100).error().to_string(),
              "speaker embedder requires 16 kHz mono audio, got 44100 Hz");
    // 399 samples are one short of the 400 that a frame needs, while the 400 below are accepted.
    EXPECT_EQ((*embedder)->embed(std::vector<float>(399, 0.1f), 16000).error().to_string(),
              "audio is too short to embed (need at least one frame)");
    // One frame pools to a spread of zeros, not to a division by zero.
    auto one = (*embedder)->embed(std::vector<float>(400, 0.1f), 16000);
    ASSERT_TRUE(one) << one.error().to_string();
    for (float v : *one) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace vestral::models::wespeaker_resnet::test
