#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "desktop_log/desktop_log.h"
#include "desktop_log/log_timestamp.h"
#include "test_support.h"
#include "text_patterns.h"

namespace vestral::desktop_log {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

TEST(LogTimestamp, FormatsUtcWithMilliseconds) {
    const struct {
        int64_t unix_ms;
        const char* text;
    } cases[] = {
        {1'741'338'303'042, "2025-03-07T09:05:03.042Z"},
        {0, "1970-01-01T00:00:00.000Z"},
        {-5'000, "1970-01-01T00:00:00.000Z"},  // a clock before the epoch
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},
        {946'684'799'999, "1999-12-31T23:59:59.999Z"},
        {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},  // 2100 has no 29 February
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
        {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_log_timestamp(c.unix_ms), c.text) << c.unix_ms;
}

class LogWriterTest : public ::testing::Test {
protected:
    DesktopLogWriter writer() const {
        return DesktopLogWriter([this] { return std::optional(home_); }, [] { return int64_t{1'741'338'303'042}; });
    }
    std::filesystem::path log() const { return home_ / "desktop.log"; }
    std::filesystem::path old_log() const { return home_ / "desktop.log.old"; }

    TempDir temp_;
    std::filesystem::path home_ = temp_.path() / "nested" / ".vestral";  // created by the writer
};

TEST_F(LogWriterTest, AppendsTimestampedLinesVerbatim) {
    writer().append("startup: hello", true);
    writer().append("two\nlines", false);
    EXPECT_EQ(read_bytes(log()),
              "2025-03-07T09:05:03.042Z startup: hello\n"
              "2025-03-07T09:05:03.042Z two\nlines\n");
}

TEST_F(LogWriterTest, ALineLosesTheCredentialsItsUrlsCarry) {
    writer().append("catalog: refresh failed: Could not read model catalog 'https://ann:pa55@mirror.example/c.json?token=t0k'", false);
    EXPECT_EQ(read_bytes(log()),
              "2025-03-07T09:05:03.042Z catalog: refresh failed: Could not read model catalog "
              "'https://[redacted]@mirror.example/c.json?token=[redacted]'\n");
}

// Something other than a file in the log's place is passed over: the line still goes to
// standard error, and the writer never waits for a FIFO's reader.
TEST_F(LogWriterTest, ALogThatIsNoFileIsPassedOver) {
    for (auto kind : {testing::NotAFile::Fifo, testing::NotAFile::DevZero}) {
        testing::replace_with(kind, log());
        EXPECT_TRUE(testing::finishes_within(std::chrono::seconds(5), log(), [&] { writer().append("startup: hello", true); }));
        EXPECT_FALSE(std::filesystem::is_regular_file(log()));
    }
}

TEST_F(LogWriterTest, WithoutHomeNothingIsWritten) {
    DesktopLogWriter homeless([] { return std::optional<std::filesystem::path>(); }, [] { return int64_t{0}; });
    homeless.append("lost", true);
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "nested"));
}

TEST_F(LogWriterTest, RotatesOnlyWhenStrictlyLargerThanFiveMebibytes) {
    std::filesystem::create_directories(home_);
    write_bytes(old_log(), "previous generation\n");
    write_bytes(log(), std::string(kRotationThresholdBytes, 'a'));
    writer().append("kept", false);
    EXPECT_EQ(std::filesystem::file_size(log()), kRotationThresholdBytes + 30);
    EXPECT_EQ(read_bytes(old_log()), "previous generation\n");

    writer().append("fresh", false);  // now above the threshold
    EXPECT_EQ(read_bytes(log()), "2025-03-07T09:05:03.042Z fresh\n");
    EXPECT_EQ(std::filesystem::file_size(old_log()), kRotationThresholdBytes + 30);
}

TEST_F(LogWriterTest, FailedRotationKeepsAppendingToTheLargeFile) {
    std::filesystem::create_directories(old_log() / "blocker");  // a non-empty folder cannot be replaced
    write_bytes(log(), std::string(kRotationThresholdBytes + 1, 'a'));
    writer().append("still here", false);
    EXPECT_EQ(std::filesystem::file_size(log()), kRotationThresholdBytes + 1 + 36);
}

TEST_F(LogWriterTest, ConcurrentWritersNeverInterleave) {
    constexpr int kThreads = 8;
    constexpr int kLines = 1000;
    const DesktopLogWriter shared = writer();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&shared, t] {
            for (int i = 0; i < kLines; ++i) shared.append("thread=" + std::to_string(t) + " line=" + std::to_string(i), false);
        });
    }
    for (auto& thread : threads) thread.join();

    const std::string shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z thread=(\d) line=(\d+)$)");
    std::vector<int> next(kThreads, 0);
    std::istringstream lines(read_bytes(log()));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        const auto m = testing::match_whole(line, shape);
        ASSERT_TRUE(m) << line;
        const int t = std::stoi(m->str(1));
        EXPECT_EQ(std::stoi(m->str(2)), next[t]++) << "lines of one thread out of order";
    }
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace vestral::desktop_log
