/*
 * Checks the sample storage that is either shared or borrowed, the scan for non-finite values, and
 * the conversion to mono at a required rate. Comparing vector pointers, and not just contents,
 * shows where samples are shared and where they are copied.
 */
#include "audio/audio_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vestral::audio {
namespace {

AudioBuffer buffer(std::vector<float> samples, std::uint32_t rate, std::uint16_t channels) {
    return {AudioSamples::shared(std::move(samples)), rate, channels};
}

std::vector<float> values(const AudioSamples& samples) {
    auto view = audio_samples_slice(samples);
    return {view.begin(), view.end()};
}

TEST(AudioSamples, SharedCopiesAddAReferenceAndBorrowedOnesAreCopiedOnce) {
    auto shared = AudioSamples::shared({1.0f, 2.0f, 3.0f});
    auto clone = clone_audio_samples(shared);
    EXPECT_EQ(clone.shared_vector(), shared.shared_vector());

    // The end is exclusive: positions 1 and 2 of {1, 2, 3} give {2, 3}.
    auto range = AudioSamples::shared_range(shared.shared_vector(), 1, 3);
    EXPECT_EQ(values(range), (std::vector<float>{2.0f, 3.0f}));

    std::vector<float> owned{4.0f, 5.0f};
    auto borrowed = AudioSamples::borrowed(owned);
    EXPECT_FALSE(borrowed.is_shared());
    EXPECT_EQ(audio_samples_slice(borrowed).data(), owned.data());
    // A borrowed view does not own its data, so the clone has to make its own copy, which can then
    // outlive `owned`.
    auto copied = clone_audio_samples(borrowed);
    ASSERT_TRUE(copied.is_shared());
    EXPECT_NE(audio_samples_slice(copied).data(), owned.data());
    EXPECT_EQ(values(copied), owned);
}

// A bad value anywhere in a span of 37 (two whole blocks of lanes and a tail) is found; the
// largest, the smallest subnormal and negative zero are finite.
TEST(NonFiniteSamples, FoundInEveryLaneAndInTheTail) {
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(has_non_finite_sample({}));
    std::vector<float> samples(37, 0.25f);
    samples[3] = std::numeric_limits<float>::max();
    samples[20] = std::numeric_limits<float>::denorm_min();
    samples[36] = -0.0f;
    EXPECT_FALSE(has_non_finite_sample(samples));
    for (float bad : {kNan, kInf, -kInf}) {
        for (std::size_t at = 0; at < samples.size(); ++at) {
            // A fresh copy for each position keeps a single bad value in the span, so a lane the
            // scan skipped cannot be hidden by another hit.
            std::vector<float> with = samples;
            with[at] = bad;
            EXPECT_TRUE(has_non_finite_sample(with)) << bad << " at " << at;
        }
    }
}

TEST(AudioToMono, RateIsCheckedBeforeChannels) {
    // The buffer is empty as well, but the rate mismatch must be the error reported.
    auto result = audio_to_mono_at_rate(buffer({}, 44100, 2), 16000);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, AudioError::Kind::SampleRateMismatch);
    EXPECT_EQ(result.error().got, 44100u);
    EXPECT_EQ(result.error().expected, 16000u);
}

TEST(AudioToMono, DownmixAveragesEachGroupOverItsOwnLength) {
    // The last group may be short and is divided by its real size: (1+3)/2 = 2, (5+7)/2 = 6, then
    // 9/1 = 9. Dividing by the channel count would give 4.5.
    auto mono = audio_to_mono_at_rate(buffer({1, 3, 5, 7, 9}, 16000, 2), 16000);
    ASSERT_TRUE(mono);
    EXPECT_EQ(values(*mono), (std::vector<float>{2, 6, 9}));
}

TEST(AudioToMono, MonoKeepsTheSharedVector) {
    // Zero channels is handled as mono. Neither case may copy, so the result has to point at the
    // input's own vector.
    for (std::uint16_t channels : {0, 1}) {
        auto in = buffer({0.5f, -0.5f}, 16000, channels);
        auto mono = audio_to_mono_at_rate(in, 16000);
        ASSERT_TRUE(mono) << channels;
        EXPECT_EQ(mono->shared_vector(), in.samples.shared_vector());
    }
}

TEST(AudioToMono, EmptyAndNonFiniteAreRefused) {
    struct Case {
        std::vector<float> samples;
        std::uint16_t channels;
        AudioError::Kind kind;
    };
    float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Emptiness is refused on both the mono and the downmix path. In the stereo case the NaN
    // shares a group with 0.0, and the average must not hide it.
    for (const auto& c : std::vector<Case>{{{}, 2, AudioError::Kind::Empty},
                                           {{}, 1, AudioError::Kind::Empty},
                                           {{0.0f, nan, 1.0f}, 1, AudioError::Kind::NonFinite},
                                           {{0.0f, nan, 1.0f, 2.0f}, 2, AudioError::Kind::NonFinite},
                                           {{-inf}, 1, AudioError::Kind::NonFinite}}) {
        auto result = audio_to_mono_at_rate(buffer(c.samples, 16000, c.channels), 16000);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
    }
}

}  // namespace
}  // namespace vestral::audio
