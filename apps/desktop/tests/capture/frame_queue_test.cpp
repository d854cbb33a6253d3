/*
 * Checks the bounded frame queue and the reporter that announces its losses. When the queue is
 * full, the frame being pushed is lost and added to an atomic counter, while older frames stay in
 * order. The reporter is then fed readings of such a counter and must answer at the right ones.
 */
#include "capture/frame_queue.h"

#include <gtest/gtest.h>

namespace vestral::capture {
namespace {

TEST(CaptureFrameQueue, TheFiveHundredThirteenthFrameIsDropped) {
    FrameQueue queue;
    std::atomic<std::uint64_t> dropped{0};
    std::vector<CaptureFrame> frames(513);
    // Frame i is filled with i, so the pops below show that frames 0 to 511 were kept in order and
    // that 512 was the one lost.
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i].fill(static_cast<std::int16_t>(i));
    enqueue_capture_frames(queue, dropped, frames);
    EXPECT_EQ(dropped.load(), 1u);
    for (int i = 0; i < 512; ++i) {
        auto f = queue.try_pop();
        ASSERT_TRUE(f);
        EXPECT_EQ((*f)[0], i);
    }
    EXPECT_FALSE(queue.try_pop());
    EXPECT_FALSE(queue.pop_for(std::chrono::milliseconds(5)));
}

TEST(CaptureDropReports, FirstDropThenEveryFiftieth) {
    struct Case {
        std::vector<std::uint64_t> checks;  // the counter at each check
        std::vector<std::uint64_t> reported;
    };
    std::vector<std::uint64_t> one_by_one(120);
    for (std::size_t i = 0; i < one_by_one.size(); ++i) one_by_one[i] = i + 1;
    const Case cases[] = {
        {one_by_one, {1, 50, 100}},
        {{0, 0, 3, 3, 49, 51, 99, 160}, {3, 51, 160}},  // drops between checks are reported together
    };
    // Crossing a multiple of 50 triggers a report: 49 stays quiet after 3, 51 reports, 99 is in
    // the same fifty, and 160 passes both 100 and 150 but gives one report.
    for (const Case& c : cases) {
        DropReporter reporter;
        std::vector<std::uint64_t> reported;
        for (std::uint64_t current : c.checks) {
            if (auto text = reporter.check(current, "microphone_audio")) {
                reported.push_back(current);
                EXPECT_EQ(*text, "microphone_audio: frame queue full; dropped " + std::to_string(current) +
                                     " frame(s) so far this session (consumer stalled or fell behind).");
            }
        }
        EXPECT_EQ(reported, c.reported);
    }
}

}  // namespace
}  // namespace vestral::capture
