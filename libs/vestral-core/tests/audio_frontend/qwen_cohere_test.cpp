/*
 * Runs the Qwen and Cohere mel front ends against stored references and against inputs they must
 * refuse. In both, metadata and a tensor pack go into a loader, and the loaded result is passed
 * with an audio buffer to the log-mel function. Loader tests make a single thing disagree at a
 * time to show which check answers. Audio tests cover empty, too short, wrong-rate and non-finite
 * buffers, then silence. The two metadata types order their fields differently, and the packs lay
 * out their filters differently.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "golden.h"
#include "models/cohere/frontend.h"
#include "models/qwen/frontend.h"
#include "pack_frontend_fixture.h"

namespace vestral::models {
namespace {

using testing::TensorPack;
using testing::golden_f32;
using testing::mono;
using testing::worst_difference;

// Order is filter count, FFT length, window length, hop, sample rate. COHERE below puts the hop
// before the window length, so the two lists can't be swapped.
constexpr qwen::QwenMelMetadata QWEN{80, 400, 400, 160, 16000};

TensorPack qwen_pack() {
    // Filters come first in this shape: 80 rows of 400 / 2 + 1 = 201 bins.
    return TensorPack({{"audio.mel_filters", {80, 201}, golden_f32("qwen_filters.f32")},
                         {"audio.mel_window", {400}, golden_f32("qwen_window.f32")}});
}

TEST(QwenLogMel, MatchesTheNumpyReference) {
    auto pack = qwen_pack();
    auto frontend = qwen::load_qwen_mel_tensors(pack.reader(), QWEN);
    ASSERT_TRUE(frontend) << frontend.error().to_string();
    auto speech = golden_f32("speech.f32");
    auto mel = qwen::qwen_logmel(mono(speech), *frontend);
    ASSERT_TRUE(mel) << mel.error().to_string();
    EXPECT_EQ(mel->n_mels, 80u);
    // One frame per whole hop, without the extra frame that centred framing counts: 1600 samples
    // give 10 frames, not 11.
    EXPECT_EQ(mel->n_frames, speech.size() / 160);
    EXPECT_LE(worst_difference(mel->values, golden_f32("qwen_speech.f32")), 1e-4f);
}

TEST(QwenLogMel, LoadRefusesInCheckOrder) {
    auto pack = qwen_pack();
    // Cases move down the checks: the first breaks window against FFT length, the second passes
    // that and breaks the hop limit, and the third has sound geometry but asks for 128 filters
    // from a pack holding 80.
    struct Case {
        qwen::QwenMelMetadata metadata;
        std::string text;
    } cases[] = {
        {{80, 512, 400, 160, 16000}, "qwen3-asr mel frontend metadata is unsupported: win_length=400 must equal n_fft=512 for current frontend"},
        {{80, 400, 400, 401, 16000}, "qwen3-asr mel frontend metadata is unsupported: hop_length=401 must be <= n_fft=400"},
        {{128, 400, 400, 160, 16000}, "qwen3-asr mel frontend could not read GGUF tensor 'audio.mel_filters': "},
    };
    for (const auto& c : cases) {
        auto loaded = qwen::load_qwen_mel_tensors(pack.reader(), c.metadata);
        ASSERT_FALSE(loaded) << c.text;
        EXPECT_TRUE(loaded.error().to_string().starts_with(c.text)) << loaded.error().to_string();
    }
    // The filters load normally here, so the error must name the window as the absent tensor.
    TensorPack no_window({{"audio.mel_filters", {80, 201}, golden_f32("qwen_filters.f32")}});
    auto missing = qwen::load_qwen_mel_tensors(no_window.reader(), QWEN);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().tensor, "audio.mel_window");
}

TEST(QwenLogMel, RefusesUnusableAudioAndScalesSilence) {
    auto pack = qwen_pack();
    auto frontend = qwen::load_qwen_mel_tensors(pack.reader(), QWEN);
    ASSERT_TRUE(frontend);
    const std::string invalid = "qwen3-asr mel frontend requires non-empty finite mono samples";
    std::vector<float> nan_audio(1600, 0.0f);
    nan_audio[5] = std::numeric_limits<float>::quiet_NaN();
    // 159 samples are one short of a hop and would give no frame. The others are empty, at the
    // wrong rate, stereo or contain a NaN, and all share one message.
    for (const auto& buffer : {mono({}), mono(std::vector<float>(159, 0.1f)), mono(std::vector<float>(1600, 0.1f), 24000),
                               mono(std::vector<float>(1600, 0.1f), 16000, 2), mono(nan_audio)}) {
        auto mel = qwen::qwen_logmel(buffer, *frontend);
        ASSERT_FALSE(mel);
        EXPECT_EQ(mel.error().to_string(), invalid);
    }
    auto silence = qwen::qwen_logmel(mono(std::vector<float>(1600, 0.0f)), *frontend);
    ASSERT_TRUE(silence);
    EXPECT_EQ(silence->n_frames, 10u);
    for (float v : silence->values) ASSERT_EQ(v, -1.5f);

    auto short_filters = *frontend;
    // Dropping a weight from a copy leaves 80 * 201 - 1 = 16079. The power side is intact, with
    // 320 / 160 = 2 frames of 201 bins = 402, so the error must point at the filters.
    short_filters.mel_filters.pop_back();
    auto projection = qwen::qwen_logmel(mono(std::vector<float>(320, 0.1f)), short_filters);
    ASSERT_FALSE(projection);
    EXPECT_EQ(projection.error().to_string(),
              "qwen3-asr mel frontend mel projection failed: power len 402 expected 402, filter len 16079 expected 16080");
}

constexpr cohere::CohereFrontendMetadata COHERE{128, 512, 160, 400, 16000};

TensorPack cohere_pack() {
    // Bins come first here, 512 / 2 + 1 = 257 by 128 filters, the reverse of the Qwen pack.
    // Swapping the axes would make the shape disagree.
    return TensorPack({{"fe.mel_fb", {257, 128}, golden_f32("cohere_filters.f32")},
                         {"fe.window", {400}, golden_f32("cohere_window.f32")}});
}

TEST(CohereLogMel, MatchesTheNumpyReference) {
    auto pack = cohere_pack();
    auto plan = cohere::load_cohere_frontend_tensors(pack.reader(), COHERE);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(cohere::quote_cohere_frontend(*plan), 4u * (400 + 257 * 128));
    auto speech = golden_f32("speech.f32");
    auto mel = cohere::cohere_logmel(mono(speech), *plan);
    ASSERT_TRUE(mel) << mel.error().to_string();
    EXPECT_EQ(mel->n_frames, speech.size() / 160);
    EXPECT_EQ(mel->n_mels, 128u);
    EXPECT_LE(worst_difference(mel->values, golden_f32("cohere_speech.f32")), 1e-3f);
}

TEST(CohereLogMel, LoadRefusesTheGeometryAndMissingTensors) {
    auto pack = cohere_pack();
    // The hop of 400 exceeds the window of 320. The pack's 400-value window would not fit either,
    // so getting the geometry text shows that this check runs before the tensors are read.
    auto refused = cohere::load_cohere_frontend_tensors(pack.reader(), {128, 512, 400, 320, 16000});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "cohere-transcribe frontend metadata is unsupported: expected hop_length <= win_length <= n_fft, got 400 <= 320 <= 512");
    // This geometry is valid, 160 <= 320 <= 512, so the refusal comes from the 400-value window in
    // the pack.
    auto wrong_window = cohere::load_cohere_frontend_tensors(pack.reader(), {128, 512, 160, 320, 16000});
    ASSERT_FALSE(wrong_window);
    EXPECT_EQ(wrong_window.error().tensor, "fe.window");
    auto wrong_filters = cohere::load_cohere_frontend_tensors(pack.reader(), {80, 512, 160, 400, 16000});
    ASSERT_FALSE(wrong_filters);
    EXPECT_TRUE(wrong_filters.error().to_string().starts_with("cohere-transcribe frontend could not read GGUF tensor 'fe.mel_fb': "));
}

TEST(CohereLogMel, ShortSilentAndUnusableAudio) {
    auto pack = cohere_pack();
    auto plan = cohere::load_cohere_frontend_tensors(pack.reader(), COHERE);
    ASSERT_TRUE(plan);
    const std::string invalid = "cohere-transcribe frontend requires non-empty finite mono 16 kHz audio";
    std::vector<float> inf_audio(1600, 0.0f);
    inf_audio[5] = std::numeric_limits<float>::infinity();
    for (const auto& buffer : {mono({}), mono(std::vector<float>(159, 0.1f)), mono(std::vector<float>(1600, 0.1f), 24000),
                               mono(inf_audio)}) {
        auto mel = cohere::cohere_logmel(buffer, *plan);
        ASSERT_FALSE(mel);
        EXPECT_EQ(mel.error().to_string(), invalid);
    }
    // 160 to 319 samples: one feature frame, whose deviation is not divided and whose values become 0.
    for (std::size_t n : {160u, 319u}) {
        std::vector<float> audio(n);
        // A sine makes the zeros below meaningful: they come from subtracting the mean of a single
        // frame, not from silent input.
        for (std::size_t i = 0; i < n; ++i) audio[i] = std::sin(0.1f * static_cast<float>(i));
        auto mel = cohere::cohere_logmel(mono(audio), *plan);
        ASSERT_TRUE(mel) << n;
        EXPECT_EQ(mel->n_frames, 1u);
        for (float v : mel->values) ASSERT_EQ(v, 0.0f) << n;
    }
    auto second = cohere::cohere_logmel(mono(std::vector<float>(16000, 0.0f)), *plan);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->n_frames, 100u);
    // All 100 frames of silence are alike, so each value equals its column mean and the difference
    // is exactly 0.
    for (float v : second->values) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace vestral::models
