// Per-frame activity from windows to the file: the median filter, overlap-add with the speaker
// count and the choice of clusters, the frames a speaker has alone and their samples, and turns.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "diarization/aggregation.h"
#include "diarization/clean_speech.h"
#include "diarization/median_filter.h"
#include "diarization/turns.h"

namespace vestral::diarization::test {
namespace {

TEST(MedianFilter, EachSpeakerTakesItsNeighboursMajorityWithMirroredEnds) {
    // Two speakers, 7 frames: speaker 0 is 1 0 0 1 0 1 1 (a one-frame blip and a one-frame gap,
    // its first frame mirrored onto itself); speaker 1 holds a two-frame run, which a filter of 3
    // keeps and one of 5 drops.
    const std::vector<std::uint8_t> activity = {1, 0, /**/ 0, 0, /**/ 0, 1, /**/ 1, 1, /**/ 0, 0, /**/ 1, 0, /**/ 1, 0};
    EXPECT_EQ(median_filter(activity, 2, 3), (std::vector<std::uint8_t>{1, 0, /**/ 0, 0, /**/ 0, 1, /**/ 0, 1, /**/ 1, 0, /**/ 1, 0, /**/ 1, 0}));
    EXPECT_EQ(median_filter(activity, 2, 5), (std::vector<std::uint8_t>{0, 0, /**/ 1, 0, /**/ 0, 0, /**/ 0, 0, /**/ 1, 0, /**/ 1, 0, /**/ 1, 0}));
    EXPECT_EQ(median_filter(activity, 2, 1), activity);
    // An even window, the frame before and the frame itself, counts a tie as active.
    EXPECT_EQ(median_filter(std::vector<std::uint8_t>{0, 1, 0, 0, 1, 1}, 1, 2), (std::vector<std::uint8_t>{0, 1, 1, 0, 1, 1}));
}

// A grid of 10-sample frames seeing 10 samples each, at 100 samples a second (a frame is 0.1 s).
constexpr FrameGrid kGrid{10, 10, 100};

bool go_on() { return true; }

FrameClusters frame_clusters(const std::vector<std::vector<std::uint32_t>>& frames) {
    FrameClusters out;
    for (const auto& f : frames) out.add_frame(f);
    return out;
}

TEST(Aggregation, FramesTakeTheMeanOfTheirWindowsAndKeepTheMostActiveClusters) {
    // Two windows of 4 frames, 2 local speakers, the second 2 frames later. Window 0: speaker 0 on
    // frames 0-3, speaker 1 on frame 3. Window 1: speaker 0 on its frames 0-1 (file frames 2-3),
    // speaker 1 on all.
    const std::vector<WindowActivity> windows = {{0, {1, 0, 1, 0, 1, 0, 1, 1}}, {20, {1, 1, 1, 1, 0, 1, 0, 1}}};
    EXPECT_EQ(speaker_count(windows, 2, kGrid, 6, go_on), (std::vector<std::uint32_t>{1, 1, 2, 2, 1, 1}));
    // Window 0's speakers are clusters 1 and 0, window 1's speaker 1 is cluster 0 and its speaker 0 none.
    const std::vector<std::vector<int>> assignment = {{1, 0}, {-1, 0}};
    std::vector<std::vector<ClusterShare>> activity;
    cluster_activity(windows, 2, assignment, kGrid, 6, [&](std::uint64_t frame, std::span<const ClusterShare> shares) {
        EXPECT_EQ(frame, activity.size());
        activity.emplace_back(shares.begin(), shares.end());
        return true;
    });
    EXPECT_EQ(activity, (std::vector<std::vector<ClusterShare>>{{{1, 1}}, {{1, 1}}, {{0, 0.5f}, {1, 0.5f}}, {{0, 1}, {1, 0.5f}}, {{0, 1}}, {{0, 1}}}));
    const std::vector<std::uint32_t> count = {1, 0, 2, 1, 2, 1};
    EXPECT_EQ(binarise(windows, 2, assignment, kGrid, count, [] { return true; }), frame_clusters({{1}, {}, {0, 1}, {0}, {0}, {0}}));
}

// Carrying clusters onto a long file's frames stops at the frame where it is told to.
TEST(Aggregation, CarryingStopsWhenToldTo) {
    const std::vector<WindowActivity> windows = {{0, {1, 0, 1, 0, 1, 0, 1, 1}}, {20, {1, 1, 1, 1, 0, 1, 0, 1}}};
    const std::vector<std::vector<int>> assignment = {{1, 0}, {-1, 0}};
    std::size_t asked = 0;
    EXPECT_FALSE(binarise(windows, 2, assignment, kGrid, std::vector<std::uint32_t>(6, 1), [&] { return ++asked < 4; }));
    EXPECT_EQ(asked, 4u);
}

// Counting a long file's speakers and cutting its turns stop where they are told to: the count is
// asked before each window, the turns before each frame.
TEST(Aggregation, CountingAndTurnsStopWhenToldTo) {
    const std::vector<WindowActivity> windows = {{0, {1, 0, 1, 0, 1, 0, 1, 1}}, {20, {1, 1, 1, 1, 0, 1, 0, 1}}};
    const FrameClusters activity = frame_clusters({{0}, {0, 1}, {1}, {}, {1}});
    struct Step {
        const char* name;
        std::function<bool(const std::function<bool()>&)> runs_through;
        std::size_t asks;
    };
    const std::vector<Step> steps = {
        {"count", [&](const std::function<bool()>& keep_going) { return speaker_count(windows, 2, kGrid, 6, keep_going).has_value(); }, 2},
        {"turns", [&](const std::function<bool()>& keep_going) { return speaker_turns(activity, kGrid, 0.5, keep_going).has_value(); }, 5},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_TRUE(step.runs_through(go_on));
        for (std::size_t stop = 1; stop <= step.asks; ++stop) {
            SCOPED_TRACE(stop);
            std::size_t asked = 0;
            EXPECT_FALSE(step.runs_through([&] { return ++asked < stop; }));
            EXPECT_EQ(asked, stop);
        }
    }
}

// A window's activity is kept a bit a cell: every cell reads back as given, across the words.
TEST(Aggregation, AWindowsActivityReadsBackCellByCell) {
    std::mt19937 rng(4);
    for (const std::size_t cells : {1u, 63u, 64u, 65u, 1767u}) {
        SCOPED_TRACE(cells);
        std::vector<std::uint8_t> active(cells);
        for (auto& x : active) x = rng() % 2;
        const WindowActivity window(5, active);
        std::vector<std::uint8_t> read;
        for (std::size_t i = 0; i < cells; ++i) read.push_back(window.active(i));
        EXPECT_EQ(read, active);
        EXPECT_EQ(window.frames(3), cells / 3);
    }
}

// What a frame keeps is looked up by the clusters its windows hold: clusters numbered far beyond
// what a file times its frames could hold in memory cost nothing more than two.
TEST(Aggregation, ClusterNumbersDoNotCostMemory) {
    const std::vector<WindowActivity> windows = {{0, {1, 0, 1, 0, 1, 0, 1, 1}}, {20, {1, 1, 1, 1, 0, 1, 0, 1}}};
    constexpr int kFar = 2'000'000'000;
    const std::vector<std::vector<int>> assignment = {{kFar, 0}, {-1, 0}};
    const FrameClusters kept = *binarise(windows, 2, assignment, kGrid, std::vector<std::uint32_t>(6, 2), [] { return true; });
    EXPECT_EQ(kept, frame_clusters({{kFar}, {kFar}, {0, kFar}, {0, kFar}, {0}, {0}}));
    EXPECT_EQ(speaker_turns(kept, kGrid, 0.6, go_on, {0, 0}), (std::vector<SpeakerTurn>{{kFar, 0.0, 0.4}, {0, 0.2, 0.6}}));
}

TEST(CleanSpeech, ASpeakersFramesAloneAndTheirSamples) {
    // Speaker 0 alone on frames 0-1 and 4, with speaker 1 on frames 2-3.
    const std::vector<std::uint8_t> activity = {1, 0, /**/ 1, 0, /**/ 1, 1, /**/ 1, 1, /**/ 1, 0, /**/ 0, 1};
    EXPECT_EQ(speaker_frames(activity, 2, 0, 3), (std::vector<std::uint8_t>{1, 1, 0, 0, 1, 0}));
    // Fewer frames alone than asked for: every frame it is active in.
    EXPECT_EQ(speaker_frames(activity, 2, 1, 2), (std::vector<std::uint8_t>{0, 0, 1, 1, 0, 1}));
    std::vector<float> window(60);
    for (std::size_t i = 0; i < window.size(); ++i) window[i] = static_cast<float>(i);
    const std::vector<float> samples = frame_samples(window, std::vector<std::uint8_t>{1, 1, 0, 0, 1, 0}, kGrid);
    std::vector<float> want;
    for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49}) want.push_back(float(i));
    EXPECT_EQ(samples, want);
}

TEST(Turns, RunsBecomeTurnsShortPausesCloseAndShortTurnsGo) {
    // 0.1 s frames; speaker 0: frames 0-2, a one-frame gap, 4-5; speaker 1: frame 7 alone, 10-14.
    std::vector<std::vector<std::uint32_t>> frames(16);
    for (int f : {0, 1, 2, 4, 5}) frames[f].push_back(0);
    for (int f : {7, 10, 11, 12, 13, 14}) frames[f].push_back(1);
    const FrameClusters activity = frame_clusters(frames);
    EXPECT_EQ(speaker_turns(activity, kGrid, 1.45, go_on, {0.15, 0.15}),
              (std::vector<SpeakerTurn>{{0, 0.0, 0.6}, {1, 1.0, 1.45}}));
    // With no rules the gap stays and the one-frame turn is kept.
    EXPECT_EQ(speaker_turns(activity, kGrid, 1.6, go_on, {0, 0}),
              (std::vector<SpeakerTurn>{{0, 0.0, 0.3}, {0, 0.4, 0.6}, {1, 0.7, 0.8}, {1, 1.0, 1.5}}));
}

// Turns as every (speaker, frame) sorted by speaker and frame gives them.
std::vector<SpeakerTurn> turns_of_sorted_frames(const FrameClusters& activity, const FrameGrid& grid, double duration, const TurnRules& rules) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> heard;
    for (std::uint64_t f = 0; f < activity.frames(); ++f) {
        for (std::uint32_t s : activity.of(f)) heard.emplace_back(s, f);
    }
    std::ranges::sort(heard);
    std::vector<SpeakerTurn> out, runs;
    for (std::size_t i = 0; i < heard.size();) {
        const std::uint32_t s = heard[i].first;
        runs.clear();
        while (i < heard.size() && heard[i].first == s) {
            const std::uint64_t f = heard[i].second;
            std::uint64_t end = f + 1;
            for (++i; i < heard.size() && heard[i].first == s && heard[i].second == end; ++i) ++end;
            const SpeakerTurn run{s, std::clamp(grid.start_seconds(f), 0.0, duration), std::clamp(grid.end_seconds(end - 1), 0.0, duration)};
            if (!runs.empty() && run.start - runs.back().end < rules.min_pause) {
                runs.back().end = run.end;
            } else {
                runs.push_back(run);
            }
        }
        std::ranges::copy_if(runs, std::back_inserter(out), [&](const SpeakerTurn& t) { return t.end - t.start >= rules.min_turn; });
    }
    std::ranges::stable_sort(out, {}, &SpeakerTurn::start);
    return out;
}

// Random files of up to five speakers at once, some numbered far apart, their turns cut short by
// the file's end: the same turns in the same order as sorting every speaker's frames gives.
TEST(Turns, FrameByFrameAsEverySpeakersSortedFrames) {
    std::mt19937 rng(3);
    const std::vector<std::uint32_t> speakers = {0, 1, 2, 7, 4'000'000'000u};
    for (int file = 0; file < 200; ++file) {
        SCOPED_TRACE(file);
        std::vector<std::vector<std::uint32_t>> frames(rng() % 120);
        const std::uint32_t busy = 1 + rng() % 4;  // of 5: how often a speaker talks
        for (auto& f : frames) {
            for (std::uint32_t s : speakers) {
                if (rng() % 5 < busy) f.push_back(s);
            }
        }
        const FrameClusters activity = frame_clusters(frames);
        const double duration = 0.1 * double(frames.size()) * (0.5 + 0.1 * double(rng() % 8));
        const TurnRules rules{0.1 * double(rng() % 4), 0.1 * double(rng() % 4)};
        EXPECT_EQ(speaker_turns(activity, kGrid, duration, go_on, rules), turns_of_sorted_frames(activity, kGrid, duration, rules));
    }
}

}  // namespace
}  // namespace vestral::diarization::test
