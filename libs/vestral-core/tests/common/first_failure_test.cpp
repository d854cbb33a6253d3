#include "common/first_failure.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace vestral {
namespace {

std::expected<int, std::string> ok_int(int v) { return v; }
std::expected<int, std::string> refused(std::string why) { return std::unexpected(std::move(why)); }

TEST(FirstFailure, KeepsTheFirstFailureAndSkipsEveryLaterStep) {
    FirstFailure<std::string> run;
    int calls = 0;
    EXPECT_EQ(run.take([&] { ++calls; return ok_int(4); }), 4);
    EXPECT_TRUE(run.ok());
    EXPECT_EQ(run.take([&] { ++calls; return refused("first"); }), 0);
    EXPECT_EQ(run.take([&] { ++calls; return refused("second"); }), 0);
    EXPECT_EQ(run.take([&] { ++calls; return ok_int(9); }), 0);
    run.fail("third");
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(run.ok());
    auto status = std::move(run).status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "first");
}

TEST(FirstFailure, MapsAFailureAndAnswersTheValueOnlyWhenEveryStepSucceeded) {
    FirstFailure<std::string> clean;
    const int doubled = clean.take([] { return ok_int(21); }) * 2;
    auto kept = std::move(clean).result(doubled);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, 42);

    FirstFailure<std::string> failed;
    failed.take([] { return std::expected<void, int>(std::unexpected(7)); }, [](int code) { return "code " + std::to_string(code); });
    auto none = std::move(failed).result(1);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "code 7");
    EXPECT_EQ(prefixed("stage failed: ")(std::string("no room")), "stage failed: no room");
}

TEST(FirstFailure, PutFillsASlotOnlyOnSuccess) {
    FirstFailure<std::string> run;
    std::optional<std::unique_ptr<int>> slot;
    EXPECT_TRUE(run.put(slot, [] { return std::expected<std::unique_ptr<int>, std::string>(std::make_unique<int>(5)); }));
    ASSERT_TRUE(slot);
    EXPECT_EQ(**slot, 5);
    std::optional<std::unique_ptr<int>> empty;
    EXPECT_FALSE(run.put(empty, [] { return std::expected<std::unique_ptr<int>, std::string>(std::unexpected(std::string("gone"))); }));
    EXPECT_FALSE(empty);
    EXPECT_FALSE(run.put(slot, [] { return std::expected<std::unique_ptr<int>, std::string>(std::make_unique<int>(6)); }));
    EXPECT_EQ(**slot, 5);
    EXPECT_EQ(std::move(run).status().error(), "gone");
}

}  // namespace
}  // namespace vestral
