/*
 * Steps that answer std::expected run through one FirstFailure, which keeps the first error and
 * skips each step after it. The tests hold the run object as shared state: they count or list the
 * steps that ran, then read the outcome through status() or result(). A skipped or refused step
 * still answers a plain value, so a caller can go on without a branch and ask once at the end. The
 * last test covers the free functions that chain single std::expected values.
 */
#include "common/first_failure.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/expected_chain.h"

namespace vestral {
namespace {

std::expected<int, std::string> ok_int(int v) { return v; }
std::expected<int, std::string> refused(std::string why) { return std::unexpected(std::move(why)); }

TEST(FirstFailure, KeepsTheFirstFailureAndSkipsEveryLaterStep) {
    FirstFailure<std::string> run;
    int calls = 0;
    EXPECT_EQ(run.take([&] { ++calls; return ok_int(4); }), 4);
    EXPECT_TRUE(run.ok());
    // The refused step does run, so calls reaches 2 here, and its answer is the int's default, 0.
    // The two steps below answer 0 as well, but without being called.
    EXPECT_EQ(run.take([&] { ++calls; return refused("first"); }), 0);
    EXPECT_EQ(run.take([&] { ++calls; return refused("second"); }), 0);
    EXPECT_EQ(run.take([&] { ++calls; return ok_int(9); }), 0);
    // A failure reported directly is held to the same rule as a step's: it comes too late to
    // replace "first".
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
    // The step fails with an int while the run keeps strings, so the second callable turns 7 into
    // "code 7" before it is stored.
    failed.take([] { return std::expected<void, int>(std::unexpected(7)); }, [](int code) { return "code " + std::to_string(code); });
    // The value 1 offered here is dropped, since a run that has failed answers its error instead.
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
    // This step would succeed with 6, but the run has already failed with "gone". It is skipped,
    // and the slot keeps its 5 rather than being emptied or overwritten.
    EXPECT_FALSE(run.put(slot, [] { return std::expected<std::unique_ptr<int>, std::string>(std::make_unique<int>(6)); }));
    EXPECT_EQ(**slot, 5);
    EXPECT_EQ(std::move(run).status().error(), "gone");
}

using Step = std::expected<int, std::string>;

TEST(FirstFailure, KeepsTheFirstRefusalAndSkipsTheStepsAfterIt) {
    FirstFailure<std::string> f;
    std::vector<int> ran;
    auto step = [&](int n, bool ok) {
        // Each call notes its number before it succeeds or refuses, so `ran` shows which steps
        // were entered: 1 and 2, never 3.
        return f.take([&, n, ok]() -> Step {
            ran.push_back(n);
            if (!ok) return std::unexpected("step " + std::to_string(n));
            return n * 10;
        });
    };
    EXPECT_EQ(step(1, true), 10);
    EXPECT_TRUE(f.ok());
    EXPECT_EQ(step(2, false), 0);
    EXPECT_EQ(step(3, false), 0);
    f.require(false, "a later check");
    f.fail("a later failure");
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    ASSERT_FALSE(f.status());
    // Read here without a move, status() and result() can be asked repeatedly and still name step
    // 2.
    EXPECT_EQ(f.status().error(), "step 2");
    ASSERT_FALSE(f.result(7));
    EXPECT_EQ(f.result(7).error(), "step 2");
}

TEST(FirstFailure, HoldingChecksAndVoidStepsKeepTheValue) {
    FirstFailure<std::string> f;
    f.require(true, "never kept");
    f.take([]() -> std::expected<void, std::string> { return {}; });
    ASSERT_TRUE(f.result(std::string("value")));
    EXPECT_EQ(*f.result(std::string("value")), "value");
    f.require(false, "the check");
    // The check before this one has already failed, so the run's error stays "the check" and the
    // void step's own text is not seen.
    f.take([]() -> std::expected<void, std::string> { return std::unexpected("a void step"); });
    EXPECT_EQ(f.status().error(), "the check");
}

TEST(ExpectedChain, ValuesAndErrorsPassThroughEachOperation) {
    auto half = [](int v) -> Step {
        if (v % 2 != 0) return std::unexpected("odd " + std::to_string(v));
        return v / 2;
    };
    EXPECT_EQ(and_then(Step(8), half), 4);
    EXPECT_EQ(and_then(Step(7), half).error(), "odd 7");
    // An error already present passes by `half` unchanged, so the text is "before" and not one
    // about an odd number.
    EXPECT_EQ(and_then(Step(std::unexpected("before")), half).error(), "before");
    EXPECT_EQ(transform_value(Step(3), [](int v) { return std::to_string(v); }), "3");
    EXPECT_EQ(transform_value(Step(std::unexpected("kept")), [](int v) { return v + 1; }).error(), "kept");
    // The error type changes from string to a size even when there is no error; the value 5 is
    // carried over into the new type.
    EXPECT_EQ(transform_error(Step(5), [](const std::string& e) { return e.size(); }), 5);
    EXPECT_EQ(transform_error(Step(std::unexpected("four")), [](const std::string& e) { return e.size(); }).error(), 4u);
    using Void = std::expected<void, std::string>;
    EXPECT_EQ(and_then(Void(), [] { return Step(1); }), 1);
    EXPECT_EQ(and_then(Void(std::unexpect, "void"), [] { return Step(1); }).error(), "void");
    EXPECT_TRUE(transform_error(Void(), [](const std::string& e) { return e.size(); }));
    EXPECT_EQ(transform_error(Void(std::unexpect, "abc"), [](const std::string& e) { return e.size(); }).error(), 3u);
}

}  // namespace
}  // namespace vestral
