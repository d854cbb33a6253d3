#pragma once
// What the front end checks of a reply's timeline: subtitle cues in canonical whole milliseconds,
// each ending after it starts and none before the last one ends.
#include <gtest/gtest.h>

#include <cmath>

#include "json/value.h"
#include "json/writer.h"

namespace vestral::kernel::testing {

inline void expect_precise_cues(const json::Value& reply) {
    const json::Value* cues = reply.find("subtitle_cues");
    ASSERT_NE(cues, nullptr) << json::write(reply);
    ASSERT_FALSE(cues->as_array()->empty());
    double last_end = 0;
    for (const json::Value& cue : *cues->as_array()) {
        const double start = cue.find("start")->as_number()->to_f64(), end = cue.find("end")->as_number()->to_f64();
        EXPECT_EQ(std::round(start * 1000) / 1000, start);
        EXPECT_EQ(std::round(end * 1000) / 1000, end);
        EXPECT_GT(end, start);
        EXPECT_GE(start, last_end);
        last_end = end;
    }
}

}  // namespace vestral::kernel::testing
