// The error measures the model tests hold outputs to against their reference records.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "checkpoint_pack.h"

namespace vestral::testing {
namespace {

// An output that is NaN where the reference has a value is as far from it as can be.
TEST(RelativeError, IsTheWorstDifferenceOverTheLargestReferenceValueAndNanIsInfinitelyFar) {
    const std::vector<float> reference{1.0f, -2.0f, 0.5f};
    const struct {
        std::vector<float> actual;
        double error;
    } cases[] = {
        {{1.0f, -2.0f, 0.5f}, 0.0},
        {{1.0f, -1.0f, 0.5f}, 0.5},
        {{NAN, -2.0f, 0.5f}, INFINITY},
        {{1.0f, -2.0f, NAN}, INFINITY},
        {{NAN, NAN, NAN}, INFINITY},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relative_error(c.actual, reference), c.error) << c.actual[0] << " " << c.actual[1] << " " << c.actual[2];
    }
}

}  // namespace
}  // namespace vestral::testing
