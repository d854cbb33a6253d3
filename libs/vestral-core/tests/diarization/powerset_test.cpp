// The powerset tables of the published segmenters, written out by hand, and the hard conversion of
// per-frame class scores to speaker activity.
#include <gtest/gtest.h>

#include <cmath>

#include "diarization/powerset.h"
#include "registry/speaker_segmenter.h"

namespace vestral::diarization::test {
namespace {

// The position in the result is the class number, so comparing it with a written-out table checks
// the order of the classes as well as their sets.
std::vector<std::uint32_t> members_of(const Powerset& p) {
    std::vector<std::uint32_t> out;
    for (std::size_t c = 0; c < p.classes(); ++c) out.push_back(p.members(c));
    return out;
}

// Bit s stands for speaker s: bits({0, 2}) is 1 + 4 = 5, and the empty set, nobody speaking, is 0.
constexpr std::uint32_t bits(std::initializer_list<int> speakers) {
    std::uint32_t b = 0;
    for (int s : speakers) b |= 1u << s;
    return b;
}

TEST(Powerset, TablesListTheSetsBySizeThenInOrderOfTheirMembers) {
    struct Case {
        std::uint32_t speakers, per_frame;
        std::vector<std::uint32_t> members;
    };
    // The sizes are 1 + 3 + 3 = 7, 1 + 4 + 6 = 11 and 1 + 4 + 6 + 4 + 1 = 16 classes. Within a
    // size the order is not that of the masks: {0, 3}, which is 9, comes before {1, 2}, which is
    // 6.
    const Case cases[] = {
        {3, 2, {bits({}), bits({0}), bits({1}), bits({2}), bits({0, 1}), bits({0, 2}), bits({1, 2})}},
        {4, 2, {bits({}), bits({0}), bits({1}), bits({2}), bits({3}), bits({0, 1}), bits({0, 2}), bits({0, 3}), bits({1, 2}), bits({1, 3}), bits({2, 3})}},
        {4, 4, {bits({}), bits({0}), bits({1}), bits({2}), bits({3}), bits({0, 1}), bits({0, 2}), bits({0, 3}), bits({1, 2}), bits({1, 3}),
                bits({2, 3}), bits({0, 1, 2}), bits({0, 1, 3}), bits({0, 2, 3}), bits({1, 2, 3}), bits({0, 1, 2, 3})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.speakers << " speakers, " << c.per_frame << " at a time");
        const Powerset p(c.speakers, c.per_frame);
        EXPECT_EQ(members_of(p), c.members);
        // The registry counts classes separately from the table, and the two have to agree.
        EXPECT_EQ(p.classes(), registry::powerset_class_count(c.speakers, c.per_frame));
    }
}

TEST(Powerset, EachFrameTakesTheSpeakersOfItsBestClass) {
    // Seven classes, so each row of seven scores below is one frame.
    const Powerset p(3, 2);
    const float nan = NAN;
    // Frames: {1} wins; {0,2} wins; a tie goes to the first; NaN never wins.
    const std::vector<float> scores = {
        -5, -1, -0.1f, -3, -4, -6, -7,  //
        -5, -4, -3, -2, -9, -0.5f, -8,  //
        -1, -1, -2, -3, -4, -5, -6,     //
        nan, -2, -3, nan, -1.5f, -4, -5,
    };
    // The last frame has NaN in class 0, where a search that starts from the first score would
    // stay, as nothing compares greater than NaN. Its best real score, -1.5, is class 4, the set
    // {0, 1}. In the tied frame class 0 wins, so nobody is active.
    EXPECT_EQ(p.hard_activity(scores), (std::vector<std::uint8_t>{0, 1, 0, /**/ 1, 0, 1, /**/ 0, 0, 0, /**/ 1, 1, 0}));
}

}  // namespace
}  // namespace vestral::diarization::test
