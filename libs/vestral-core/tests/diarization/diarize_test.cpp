// The whole diarization on a segmenter and an embedder of the test's own, whose answers follow the
// samples: the windows read and padded, their batches, the turns and labels, the progress and a
// cancel; and on the trained tiny segmenter and embedder, the speaker fixtures' turns found.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include "diarization/diarize.h"
#include "on_own_thread.h"
#include "samples_run.h"

namespace vestral::diarization::test {
namespace {

// 1 kHz audio in 1 s windows 0.1 s apart, 0.1 s frames; a frame's class follows its samples' mean:
// 0 silence, 0.5 local speaker 0 alone, 1 local speaker 1 alone.
class SampleSegmenter final : public registry::SpeakerSegmenter {
public:
    SampleSegmenter() {
        g_.sample_rate = 1000;
        g_.window_samples = 1000;
        g_.step_samples = 100;
        g_.frames = 10;
        g_.frame_step = 100;
        g_.receptive_field = 100;
        g_.speakers = 2;
        g_.speakers_per_frame = 2;
        g_.batch_windows = 3;
    }
    const registry::SegmenterGeometry& geometry() const override { return g_; }
    std::expected<std::vector<float>, registry::SpeakerSegmenterError> segment(std::span<const float> windows) override {
        batches.push_back(windows.size() / g_.window_samples);
        std::vector<float> out;
        for (std::size_t w = 0; w * g_.window_samples < windows.size(); ++w) {
            seen.emplace_back(windows.begin() + w * g_.window_samples, windows.begin() + (w + 1) * g_.window_samples);
            for (std::size_t f = 0; f < g_.frames; ++f) {
                const auto frame = windows.subspan(w * g_.window_samples + f * g_.frame_step, g_.frame_step);
                const float mean = std::accumulate(frame.begin(), frame.end(), 0.0f) / float(frame.size());
                const std::size_t best = mean > 0.75f ? 2 : mean > 0.25f ? 1 : 0;
                for (std::size_t c = 0; c < 4; ++c) out.push_back(c == best ? 0.0f : -10.0f);
            }
        }
        return out;
    }
    void release() override {}
    std::uint64_t kept_runtimes() const override { return 1; }

    std::vector<std::size_t> batches;
    std::vector<std::vector<float>> seen;

private:
    registry::SegmenterGeometry g_;
};

// Two voices: samples of 0.5 embed to (1, 0), of 1 to (0, 1).
class SampleEmbedder final : public registry::SpeakerEmbedder {
public:
    std::expected<std::vector<float>, speaker_packs::SpeakerEmbeddingError> embed(std::span<const float> samples, std::uint32_t) override {
        ++calls;
        const float mean = std::accumulate(samples.begin(), samples.end(), 0.0f) / float(samples.size());
        return mean > 0.75f ? std::vector<float>{0, 2} : std::vector<float>{3, 0};
    }
    void release() override {}
    std::uint64_t kept_runtimes() const override { return 1; }
    std::size_t calls = 0;
};

// Speaker 0 from 0.2 s to 1.0 s, speaker 1 from 1.3 s to 2.2 s, in `samples` samples.
std::vector<float> two_voices(std::size_t samples) {
    std::vector<float> x(samples, 0.0f);
    for (std::size_t i = 200; i < 1000; ++i) x[i] = 0.5f;
    for (std::size_t i = 1300; i < 2200; ++i) x[i] = 1.0f;
    return x;
}

DiarizeRun reading(const std::vector<float>& x, WindowProgress progress = {}) {
    DiarizeRun run = run_over(x, {0.7, 0.5, 0.1});
    run.progress = std::move(progress);
    return run;
}

TEST(Diarize, TurnsAndLabelsFollowTheVoicesInEveryWindow) {
    SampleSegmenter segmenter;
    SampleEmbedder embedder;
    const std::vector<float> x = two_voices(2500);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    auto result = diarize(segmenter, embedder, reading(x, [&](std::uint64_t done, std::uint64_t total) {
                              progress.emplace_back(done, total);
                              return true;
                          }));
    ASSERT_TRUE(result) << result.error().text;
    // Every complete window: the audio ends with the last one.
    EXPECT_EQ(segmenter.batches, (std::vector<std::size_t>{3, 3, 3, 3, 3, 1}));
    EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::uint64_t>{16, 16}));
    ASSERT_EQ(result->turns.size(), 2u);
    EXPECT_EQ(result->turns[0].speaker, 0u);
    EXPECT_NEAR(result->turns[0].start, 0.2, 1e-9);
    EXPECT_NEAR(result->turns[0].end, 1.0, 1e-9);
    EXPECT_EQ(result->turns[1].speaker, 1u);
    EXPECT_NEAR(result->turns[1].start, 1.3, 1e-9);
    EXPECT_NEAR(result->turns[1].end, 2.2, 1e-9);
    EXPECT_EQ(result->labels(), (std::vector<std::string>{"SPEAKER_00", "SPEAKER_01"}));
    EXPECT_NEAR(result->speakers[1].longest_alone_seconds, 0.9, 1e-9);
    EXPECT_EQ(result->speakers[0].embeddings.size() + result->speakers[1].embeddings.size(), embedder.calls);
    EXPECT_EQ(result->speakers[0].embeddings.front(), (std::vector<float>{1, 0}));
}

// The progress is asked before the first batch too: a run told to stop there reads and runs
// nothing, and the stop shows the windows expected.
TEST(Diarize, AProgressThatStopsAtOnceRunsNoBatch) {
    SampleSegmenter segmenter;
    SampleEmbedder embedder;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    auto result = diarize(segmenter, embedder, reading(two_voices(2500), [&](std::uint64_t done, std::uint64_t total) {
                              progress.emplace_back(done, total);
                              return false;
                          }));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, DiarizeError::Kind::Canceled);
    EXPECT_TRUE(segmenter.seen.empty());
    EXPECT_EQ(embedder.calls, 0u);
    EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 16}}));
}

// After the windows, the linking and carrying of their speakers heed a stop at each point they
// ask: the run ends there as canceled, asking nothing more.
TEST(Diarize, AStopAfterTheWindowsEndsTheRunWhereItIsAsked) {
    const std::vector<float> x = two_voices(2500);
    std::size_t asked = 0;
    DiarizeRun run = reading(x);
    run.keep_going = [&] {
        ++asked;
        return true;
    };
    SampleSegmenter whole_segmenter;
    SampleEmbedder whole_embedder;
    ASSERT_TRUE(diarize(whole_segmenter, whole_embedder, run));
    const std::size_t points = asked;
    // Each of the 16 windows (every one holds a voice) as its speakers are linked and again as they
    // are counted, and each of the 25 file frames as its clusters are kept, its turns cut and its
    // runs alone measured.
    ASSERT_GE(points, 2 * 16u + 3 * 25u) << points;
    for (std::size_t stop = 1; stop <= points; ++stop) {
        SCOPED_TRACE(stop);
        asked = 0;
        run.keep_going = [&] { return ++asked < stop; };
        SampleSegmenter segmenter;
        SampleEmbedder embedder;
        auto result = diarize(segmenter, embedder, run);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, DiarizeError::Kind::Canceled);
        EXPECT_EQ(asked, stop);
        EXPECT_EQ(segmenter.seen.size(), 16u);
    }
}

TEST(Diarize, AnEndPastTheLastWindowGetsAPaddedOneAndAShortFileOne) {
    for (std::size_t samples : {2550u, 400u}) {
        SCOPED_TRACE(samples);
        SampleSegmenter segmenter;
        SampleEmbedder embedder;
        std::vector<float> x = two_voices(std::max<std::size_t>(samples, 2500));
        x.resize(samples);
        auto result = diarize(segmenter, embedder, reading(x));
        ASSERT_TRUE(result) << result.error().text;
        const std::size_t windows = samples > 1000 ? 17 : 1;
        ASSERT_EQ(segmenter.seen.size(), windows);
        const std::vector<float>& last = segmenter.seen.back();
        const std::size_t start = (windows - 1) * 100;
        EXPECT_TRUE(std::equal(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(samples - start), x.begin() + static_cast<std::ptrdiff_t>(start)));
        EXPECT_TRUE(std::all_of(last.begin() + static_cast<std::ptrdiff_t>(samples - start), last.end(), [](float v) { return v == 0.0f; }));
    }
}

// An embedding with a NaN or an infinity is a damaged embedder's: the run ends refusing it, naming
// the voice by when it is first heard, whether every voice or one gives it. A voice embedded as
// zeros is no damage: its turns are found.
TEST(Diarize, AVoiceEmbeddedAsNotAFiniteNumberFailsTheRun) {
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
    // The first voice embeds as `first`, the second as `second`.
    class Embedder final : public registry::SpeakerEmbedder {
    public:
        Embedder(std::vector<float> first, std::vector<float> second) : first_(std::move(first)), second_(std::move(second)) {}
        std::expected<std::vector<float>, speaker_packs::SpeakerEmbeddingError> embed(std::span<const float> samples, std::uint32_t) override {
            const float mean = std::accumulate(samples.begin(), samples.end(), 0.0f) / float(samples.size());
            return mean > 0.75f ? second_ : first_;
        }
        void release() override {}
        std::uint64_t kept_runtimes() const override { return 1; }

    private:
        std::vector<float> first_, second_;
    };
    struct Case {
        const char* name;
        std::vector<float> first, second;
        std::optional<std::string> refused;  // the voice named, none when the run succeeds
    };
    const Case cases[] = {
        {"the second voice NaN", {3, 0}, {kNan, 1}, "the voice heard at 1.3 s"},
        {"every voice infinite", {kInf, 0}, {0, kInf}, "the voice heard at 0.2 s"},
        {"every voice minus infinity", {-kInf, 1}, {1, -kInf}, "the voice heard at 0.2 s"},
        {"the second voice zeros", {3, 0}, {0, 0}, std::nullopt},
    };
    const std::vector<float> x = two_voices(2500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = vestral::testing::on_own_thread([&] {
            SampleSegmenter segmenter;
            Embedder embedder(c.first, c.second);
            return diarize(segmenter, embedder, reading(x));
        });
        ASSERT_TRUE(result) << "the diarization never ended";
        if (c.refused) {
            EXPECT_FALSE(*result) << (*result)->speakers.size() << " speakers";
            if (!*result) {
                EXPECT_EQ((*result).error().kind, DiarizeError::Kind::NotFinite);
                EXPECT_EQ((*result).error().text, *c.refused);
            }
            continue;
        }
        // Zeros lie as near one voice as another: what they join is the clustering's, but the
        // voice's speech stays in the turns.
        ASSERT_TRUE(*result) << (*result).error().text;
        ASSERT_FALSE((*result)->turns.empty());
        EXPECT_NEAR((*result)->turns.front().start, 0.2, 1e-9);
        EXPECT_NEAR((*result)->turns.back().end, 2.2, 1e-9);
    }
}

TEST(Diarize, SilenceHasNoSpeakerAndACancelStopsTheRun) {
    SampleSegmenter segmenter;
    SampleEmbedder embedder;
    const std::vector<float> silence(3000, 0.0f);
    auto quiet = diarize(segmenter, embedder, reading(silence));
    ASSERT_TRUE(quiet) << quiet.error().text;
    EXPECT_TRUE(quiet->turns.empty());
    EXPECT_TRUE(quiet->speakers.empty());
    EXPECT_EQ(embedder.calls, 0u);

    const std::vector<float> x = two_voices(2500);
    auto canceled = diarize(segmenter, embedder, reading(x, [](std::uint64_t, std::uint64_t) { return false; }));
    ASSERT_FALSE(canceled);
    EXPECT_EQ(canceled.error().kind, DiarizeError::Kind::Canceled);
}

}  // namespace
}  // namespace vestral::diarization::test
