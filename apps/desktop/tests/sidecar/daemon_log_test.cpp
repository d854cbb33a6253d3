#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "sidecar/daemon_log.h"
#include "sidecar/daemon_log_relay.h"
#include "sidecar/daemon_process.h"
#include "test_support.h"

namespace vestral::sidecar {
namespace {

using vestral::testing::TempDir;
using vestral::testing::write_bytes;

TEST(DaemonLog, RotatesOnlyAboveTheThreshold) {
    for (uint64_t size : {kDaemonLogRotationBytes, kDaemonLogRotationBytes + 1}) {
        TempDir home;
        write_bytes(home.path() / "daemon.log", std::string(size, 'x'));
        UniqueFd fd = open_rotated_daemon_log(home.path());
        ASSERT_TRUE(fd.valid());
        bool rotated = size > kDaemonLogRotationBytes;
        EXPECT_EQ(std::filesystem::exists(home.path() / "daemon.log.old"), rotated) << size;
        EXPECT_EQ(std::filesystem::file_size(home.path() / "daemon.log"), rotated ? 0 : size);
    }
}

// The kernel is started without a log rather than never, whatever is in the log's place.
TEST(DaemonLog, ALogThatIsNoFileIsNotOpened) {
    for (auto kind : {vestral::testing::NotAFile::Fifo, vestral::testing::NotAFile::DevZero}) {
        TempDir home;
        const auto log = home.path() / "daemon.log";
        vestral::testing::replace_with(kind, log);
        UniqueFd fd;
        EXPECT_TRUE(vestral::testing::finishes_within(std::chrono::seconds(5), log, [&] { fd = open_rotated_daemon_log(home.path()); }));
        EXPECT_FALSE(fd.valid());
    }
}

TEST(DaemonLog, TailEndsAtTheLastVisibleCharacterAndStartsOnACharacter) {
    TempDir home;
    EXPECT_EQ(read_daemon_log_tail(std::nullopt), "");
    EXPECT_EQ(read_daemon_log_tail(home.path()), "");
    write_bytes(home.path() / "daemon.log", "short line\n\n  \n");
    EXPECT_EQ(read_daemon_log_tail(home.path()), "short line");
    // 799 ASCII bytes after a two-byte character whose first byte is 800 from the end.
    std::string text = "head\xC3\xA9" + std::string(799, 'a') + "\n";
    write_bytes(home.path() / "daemon.log", text);
    EXPECT_EQ(read_daemon_log_tail(home.path()), "..." + std::string(799, 'a'));
}

TEST(DaemonLog, ASecretTheCutGoesThroughIsRedactedAsAWhole) {
    // Each log's last 800 bytes begin four bytes into the secret's name.
    const std::string filler = std::string(1000, 'x') + "\n";
    const struct {
        std::string line;
        std::string secret;
    } cases[] = {
        {"api_key=S3cretValue123456 ", "S3cretValue123456"},
        {R"({"token": "S3cretValue123456"} )", "S3cretValue123456"},
        {"Authorization: Basic dXNlcjpwYXNzd29yZA== ", "dXNlcjpwYXNzd29yZA=="},
    };
    for (const auto& c : cases) {
        TempDir home;
        const std::string rest = c.line + std::string(804 - c.line.size(), 'y');
        write_bytes(home.path() / "daemon.log", filler + rest + "\n");
        ASSERT_EQ(read_daemon_log_tail(home.path()), "..." + rest.substr(4)) << c.line;
        const std::string tail = redacted_daemon_log_tail(home.path());
        EXPECT_EQ(tail.find(c.secret), std::string::npos) << tail;
        EXPECT_TRUE(tail.starts_with("...")) << tail;
        EXPECT_NE(tail.find("[redacted]"), std::string::npos) << tail;
    }
}

TEST(DaemonLog, WithNoSecretAcrossTheCutTheExcerptIsTheRedactedTail) {
    TempDir home;
    // A profile path before the cut shortens the log redacted whole; the excerpt does not move.
    const std::string tail = "token=abcdefgh at /home/alice/run " + std::string(766, 'z');
    write_bytes(home.path() / "daemon.log", "/home/bob/" + std::string(500, 'x') + "\n" + tail);
    EXPECT_EQ(redacted_daemon_log_tail(home.path()), "...token= [redacted] at ~/run " + std::string(766, 'z'));
    write_bytes(home.path() / "daemon.log", "short /home/carol/x\n");
    EXPECT_EQ(redacted_daemon_log_tail(home.path()), "short ~/x");
}

// The log's end is read in pieces; what it quotes is what the whole log gives.
TEST(DaemonLog, ALongLogGivesTheSameTailAsAShortOne) {
    std::string lines;
    for (int i = 0; lines.size() < 300'000; ++i) lines += "step " + std::to_string(i) + " /home/dan/x\n";
    // A character across the first piece's end.
    const std::string across = std::string(65'535, 'x') + "\xC3\xA9";
    const std::string cut = "head\xC3\xA9" + std::string(799, 'a');
    std::string blanks;
    while (blanks.size() < 100'000) blanks += "\n \xE3\x80\x80";
    const struct {
        std::string log;
        std::string tail;
    } cases[] = {
        {lines + cut + "\n", "..." + std::string(799, 'a')},
        {across + "\n" + lines + cut, "..." + std::string(799, 'a')},
        {across + cut + blanks, "..." + std::string(799, 'a')},
        // Trailing white space, a character of it across a piece's end, over a short text.
        {"short line" + blanks, "short line"},
        // Only the log's end is read: a fault far before it does not hide the tail.
        {"\xFF" + lines + cut, "..." + std::string(799, 'a')},
        {"\xFF" + cut, ""},
        {lines + "\xC3" + cut, ""},
        {blanks, ""},
    };
    for (const auto& c : cases) {
        TempDir home;
        write_bytes(home.path() / "daemon.log", c.log);
        EXPECT_EQ(read_daemon_log_tail(home.path()), c.tail) << c.log.size();
    }
}

TEST(DaemonLog, ALongLogIsRedactedAsTheWholeLogIs) {
    std::string lines;
    for (int i = 0; lines.size() < 300'000; ++i) lines += "step " + std::to_string(i) + "\n";
    // The last 800 bytes begin four bytes into the secret's name.
    const std::string line = "api_key=S3cretValue123456 ";
    const std::string rest = line + std::string(804 - line.size(), 'y');
    TempDir home;
    write_bytes(home.path() / "daemon.log", lines + rest + "\n");
    const std::string redacted = lines + "api_key= [redacted] " + std::string(804 - line.size(), 'y');
    EXPECT_EQ(redacted_daemon_log_tail(home.path()), "..." + redacted.substr(redacted.size() - 800));
}

#ifndef __SANITIZE_ADDRESS__
// Exits 0 when the tail, read with little more address space than the process has, is `expected`.
[[noreturn]] void exit_with_tail_under_memory_cap(const std::filesystem::path& home, const std::string& expected) {
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)) + (128ull << 20);
    const rlimit cap{limit, limit};
    ::setrlimit(RLIMIT_AS, &cap);
    std::_Exit(read_daemon_log_tail(home) == expected ? 0 : 1);
}

// A log far larger than the memory the process may take still gives its tail.
TEST(DaemonLog, TheTailOfALogLargerThanMemoryAllowsIsRead) {
    TempDir home;
    const auto log = home.path() / "daemon.log";
    write_bytes(log, "");
    std::filesystem::resize_file(log, 256ull << 20);
    std::ofstream(log, std::ios::app) << "\nlast words\n";
    const std::string expected = "..." + std::string(789, '\0') + "\nlast words";
    EXPECT_EXIT(exit_with_tail_under_memory_cap(home.path(), expected), ::testing::ExitedWithCode(0), "");
}
#endif

// The test writes as the kernel would; each flush leaves what came before it in the file.
TEST(DaemonLogRelay, AFlushReturnsOnceWhatWasWrittenIsInTheLog) {
    TempDir home;
    auto relay = DaemonLogRelay::start(home.path(), open_rotated_daemon_log(home.path()));
    ASSERT_TRUE(relay);
    std::string written;
    for (int i = 0; i < 50; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        ASSERT_EQ(::write(relay->child_end(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        written += line;
        relay->flush();
        ASSERT_EQ(vestral::testing::read_bytes(home.path() / "daemon.log"), written) << i;
    }
    relay->close_child_end();
    relay->flush();  // a relay that ended keeps no flush waiting
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        ASSERT_GT(n, 0);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Two kernels share the log: once one rotated it, the other writes to the new file too.
TEST(DaemonLogRelay, ALogTooLargeIsRotatedBeforeTheNextWrite) {
    TempDir home;
    auto first = DaemonLogRelay::start(home.path(), open_rotated_daemon_log(home.path()));
    auto second = DaemonLogRelay::start(home.path(), open_rotated_daemon_log(home.path()));
    ASSERT_TRUE(first && second);
    write_all(first->child_end(), std::string(kDaemonLogRotationBytes, 'x'));
    first->flush();
    write_all(first->child_end(), "at the bound\n");
    first->flush();
    write_all(first->child_end(), "first\n");
    first->flush();
    write_all(second->child_end(), "second\n");
    second->flush();
    ASSERT_EQ(std::filesystem::file_size(home.path() / "daemon.log"), 13u);
    EXPECT_EQ(vestral::testing::read_bytes(home.path() / "daemon.log"), "first\nsecond\n");
    EXPECT_EQ(std::filesystem::file_size(home.path() / "daemon.log.old"), kDaemonLogRotationBytes + 13);
}

// Exits 0 when a relay that cannot make its pipe gives the log back and what is written to it is
// in daemon.log: the kernel then writes the file itself.
[[noreturn]] void exit_with_log_given_back(const std::filesystem::path& home) {
    UniqueFd log = open_rotated_daemon_log(home);
    // One descriptor free: the pipe's two cannot both be had.
    const int free_fd = ::dup(log.get());
    ::close(free_fd);
    const rlimit cap{static_cast<rlim_t>(free_fd + 1), static_cast<rlim_t>(free_fd + 1)};
    if (!log.valid() || free_fd < 0 || ::setrlimit(RLIMIT_NOFILE, &cap) != 0) std::_Exit(2);
    auto relay = DaemonLogRelay::start(home, std::move(log));
    if (relay) std::_Exit(3);
    const std::string words = "kernel words\n";
    if (::write(relay.error().get(), words.data(), words.size()) != static_cast<ssize_t>(words.size())) std::_Exit(4);
    std::_Exit(vestral::testing::read_bytes(home / "daemon.log") == words ? 0 : 5);
}

TEST(DaemonLogRelay, ARelayThatCannotStartGivesTheLogBack) {
    TempDir home;
    EXPECT_EXIT(exit_with_log_given_back(home.path()), ::testing::ExitedWithCode(0), "");
}

// A spawn whose relay cannot start lets the kernel write daemon.log itself.
TEST(DaemonLogRelay, WithoutARelayTheKernelWritesTheLogItself) {
    TempDir home;
    const DaemonLaunchPlan plan{"/bin/sh", home.path(), "", std::nullopt, {}};
    DaemonLaunch launch;
    launch.plan = &plan;
    launch.arguments.command_line = {"-c", "echo kernel words; echo its error >&2"};
    launch.start_relay = [](const std::filesystem::path&, UniqueFd log) -> std::expected<DaemonLogRelay, UniqueFd> {
        return std::unexpected(std::move(log));
    };
    auto daemon = spawn_daemon_process(std::move(launch), "test kernel");
    ASSERT_TRUE(daemon) << daemon.error();
    EXPECT_FALSE(daemon->log_relay);
    ASSERT_TRUE(daemon->child.wait());
    EXPECT_EQ(vestral::testing::read_bytes(home.path() / "daemon.log"), "kernel words\nits error\n");
}

TEST(DaemonLog, LineBreaksFlattenOneByOne) {
    EXPECT_EQ(flatten_line_breaks("a\r\nb\nc"), "a |  | b | c");
}

}  // namespace
}  // namespace vestral::sidecar
