// A run of fallible steps keeps the first failure and the values taken before it.
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "common/first_failure.h"

namespace vestral {
namespace {

using Step = std::expected<int, std::string>;

TEST(FirstFailure, KeepsTheValuesBeforeTheFirstFailureAndThatFailure) {
    FirstFailure<std::string> run;
    int a = 0, b = 0, c = 0;
    EXPECT_TRUE(run.take(Step(1), a));
    EXPECT_FALSE(run.take(Step(std::unexpected("second")), b));
    EXPECT_FALSE(run.take(Step(std::unexpected("third")), c));
    EXPECT_FALSE(run.check(std::unexpected(std::string("fourth"))));
    EXPECT_FALSE(run.fail("fifth"));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(c, 0) << "nothing is taken after a failure";
    ASSERT_FALSE(run.status());
    EXPECT_EQ(run.status().error(), "second");

    FirstFailure<std::string> own;
    own.fail("own");
    EXPECT_FALSE(own.take(Step(std::unexpected("later")), a));
    EXPECT_EQ(own.status().error(), "own");

    FirstFailure<std::string> clean;
    EXPECT_TRUE(clean.take(Step(7), b));
    EXPECT_TRUE(clean.check({}));
    EXPECT_TRUE(clean.ok());
    EXPECT_TRUE(clean.status());
    EXPECT_EQ(b, 7);
}

}  // namespace
}  // namespace vestral
