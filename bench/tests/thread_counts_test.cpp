// The thread-count list a benchmark's `--threads` names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/thread_counts.h"

namespace {

TEST(ThreadCounts, AListOfCountsIsTakenInTheOrderGiven) {
    // "8,1" shows that the list is not sorted, and "1024" is the highest count accepted, equal to
    // kMaxBenchThreads.
    const struct {
        const char* list;
        std::vector<int> counts;
    } cases[] = {{"1", {1}}, {"1,2,12", {1, 2, 12}}, {"8,1", {8, 1}}, {"1024", {1024}}};
    for (const auto& c : cases) {
        auto counts = bench::parse_thread_counts(c.list);
        // The streamed error() is evaluated only when the assertion fails, which is the only time
        // the result holds an error.
        ASSERT_TRUE(counts.has_value()) << c.list << ": " << counts.error();
        EXPECT_EQ(*counts, c.counts) << c.list;
    }
}

TEST(ThreadCounts, ABadListIsRefusedNamingWhatIsWrong) {
    // Each text in names must occur in the message. "1,8," leaves an empty item after its last
    // comma, "2x" stops the number parser before the item's end, "1, 2" fails because from_chars
    // skips no spaces, and 99999999999 overflows int.
    const struct {
        const char* list;
        const char* names;
    } cases[] = {{"", "an empty count"},          {"1,,8", "an empty count"},        {"1,8,", "an empty count"},
                 {"0", "'0' is not"},             {"-2", "'-2' is not"},             {"1025", "'1025' is not"},
                 {"2x", "'2x' is not"},           {"1, 2", "' 2' is not"},           {"1;2", "'1;2' is not"},
                 {"99999999999", "'99999999999' is not"}, {"1,2,1", "1 is named twice"}};
    for (const auto& c : cases) {
        auto counts = bench::parse_thread_counts(c.list);
        ASSERT_FALSE(counts.has_value()) << c.list;
        EXPECT_NE(counts.error().find(c.names), std::string::npos) << c.list << ": " << counts.error();
        EXPECT_NE(counts.error().find("such as 1,2,12"), std::string::npos) << counts.error();
    }
}

TEST(ThreadCounts, TheFlagIsTakenOutOfTheArgumentsInEitherForm) {
    // Writable arrays, since the argument list holds char* and a string literal does not convert
    // to that.
    char prog[] = "bench", threads[] = "--threads", list[] = "1,2,12", other[] = "--benchmark_min_time=0.01", joined[] = "--threads=4";
    std::vector<char*> args{prog, threads, list, other};
    bench::take_threads_flag(args);
    EXPECT_EQ(args, (std::vector<char*>{prog, other}));
    EXPECT_EQ(bench::thread_counts({1, 8}), (std::vector<int>{1, 2, 12}));
    // The second call replaces the list the first one stored.
    args = {prog, joined};
    bench::take_threads_flag(args);
    EXPECT_EQ(args, std::vector<char*>{prog});
    EXPECT_EQ(bench::thread_counts({1, 8}), std::vector<int>{4});
    // The named list is a static shared by the whole process, so it is cleared for later tests,
    // which also brings back the program's own counts.
    bench::named_thread_counts().reset();
    EXPECT_EQ(bench::thread_counts({1, 8}), (std::vector<int>{1, 8}));
}

TEST(ThreadCountsDeathTest, ABadFlagEndsTheRunWithTheMessage) {
    char prog[] = "bench", threads[] = "--threads", list[] = "1,0";
    std::vector<char*> args{prog, threads, list};
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program, and
    // matches the pattern against the child's stderr.
    EXPECT_EXIT(bench::take_threads_flag(args), testing::ExitedWithCode(2), "--threads 1,0: '0' is not a thread count");
    // With nothing after the flag, the list is read as empty text and refused like one.
    std::vector<char*> bare{prog, threads};
    EXPECT_EXIT(bench::take_threads_flag(bare), testing::ExitedWithCode(2), "an empty count");
}

}  // namespace
