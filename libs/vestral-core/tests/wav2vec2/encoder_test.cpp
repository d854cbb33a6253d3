// The encoder graph of each variant against the torch reference, tap by tap, and its frame counts.
#include <gtest/gtest.h>

#include "checkpoint_fixture.h"
#include "models/wav2vec2_ctc/encoder/encoder_graph.h"
#include "models/wav2vec2_ctc/frontend/waveform.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::wav2vec2_ctc {
namespace {

using test::Wav2Vec2Checkpoint;

// Half-precision kernels and matrices, as the pack stores them.
constexpr double kF16Tolerance = 2e-3;

std::unique_ptr<Wav2Vec2CtcRuntime> build_runtime(const std::string& variant, pack_import::ImportQuantization q = pack_import::ImportQuantization::None) {
    auto source = ggml_runtime::open_runtime_source(test::imported_pack(variant, q));
    EXPECT_TRUE(source);
    if (!source) return nullptr;
    auto metadata = ggml_runtime::parse_gguf_metadata_bounded(source->path_text(), source->bytes(), ggml_runtime::kRuntimePackParseLimits);
    EXPECT_TRUE(metadata);
    if (!metadata) return nullptr;
    auto config = parse_wav2vec2_ctc_runtime_config(*metadata);
    EXPECT_TRUE(config) << (config ? "" : config.error().to_string());
    if (!config) return nullptr;
    auto runtime = build_wav2vec2_ctc_runtime(*config, *source, ggml_runtime::GraphBackendKind::Cpu);
    EXPECT_TRUE(runtime) << (runtime ? "" : runtime.error().to_string());
    return runtime ? std::move(*runtime) : nullptr;
}

class EncoderVariant : public Wav2Vec2Checkpoint, public ::testing::WithParamInterface<std::string> {};

TEST_P(EncoderVariant, EveryTapMatchesTheReference) {
    const std::string v = GetParam();
    auto runtime = build_runtime(v);
    ASSERT_TRUE(runtime);
    const std::vector<float> samples = normalize_wav2vec2_waveform(test::clip_samples());
    Wav2Vec2EncoderTaps taps;
    auto logits = compute_wav2vec2_ctc_logits(*runtime, samples, &taps);
    ASSERT_TRUE(logits) << logits.error().to_string();
    const auto& ref = test::reference();
    EXPECT_EQ(logits->frames, static_cast<std::uint64_t>(ref["logits." + v].dims[1]));
    EXPECT_LT(nn::test::relative_to_largest(taps.extractor, ref["fe." + v].values), kF16Tolerance) << "extractor";
    EXPECT_LT(nn::test::relative_to_largest(taps.projection, ref["fp." + v].values), kF16Tolerance) << "projection";
    ASSERT_EQ(taps.layers.size(), 2u);
    for (std::size_t i = 0; i < taps.layers.size(); ++i) {
        EXPECT_LT(nn::test::relative_to_largest(taps.layers[i], ref["layer." + v + "." + std::to_string(i)].values), kF16Tolerance) << "layer " << i;
    }
    EXPECT_LT(nn::test::relative_to_largest(logits->values, ref["logits." + v].values), kF16Tolerance) << "logits";
}

// The q8_0 matrices against the reference of the f16 ones: within the q8_0 tolerance.
TEST_F(Wav2Vec2Checkpoint, AQ80PackStaysWithinItsTolerance) {
    auto runtime = build_runtime("a", pack_import::ImportQuantization::Q8_0);
    ASSERT_TRUE(runtime);
    auto logits = compute_wav2vec2_ctc_logits(*runtime, normalize_wav2vec2_waveform(test::clip_samples()));
    ASSERT_TRUE(logits) << logits.error().to_string();
    EXPECT_LT(nn::test::relative_to_largest(logits->values, test::reference()["logits.a"].values), 3e-2);
}

INSTANTIATE_TEST_SUITE_P(Variants, EncoderVariant, ::testing::Values("a", "b", "c5", "c4"));

TEST_F(Wav2Vec2Checkpoint, FramesFollowTheExtractorStrides) {
    auto runtime = build_runtime("a");
    ASSERT_TRUE(runtime);
    for (auto [samples, frames] : {std::pair<std::size_t, std::uint64_t>{400, 1}, {720, 2}, {16000, 49}}) {
        std::vector<float> wave(samples);
        for (std::size_t i = 0; i < samples; ++i) wave[i] = static_cast<float>((i * 37 % 101) / 50.0 - 1.0);
        auto logits = compute_wav2vec2_ctc_logits(*runtime, normalize_wav2vec2_waveform(wave));
        ASSERT_TRUE(logits) << logits.error().to_string();
        EXPECT_EQ(logits->frames, frames) << samples;
        EXPECT_EQ(logits->values.size(), frames * 32) << samples;
    }
    auto short_clip = compute_wav2vec2_ctc_logits(*runtime, std::vector<float>(399, 0.5f));
    ASSERT_FALSE(short_clip);
    EXPECT_EQ(short_clip.error().to_string(), "wav2vec2-ctc encoder shape error: feature extractor produced zero frames");
}

}  // namespace
}  // namespace vestral::models::wav2vec2_ctc
