#include <gtest/gtest.h>

#include "sidecar/daemon_log.h"
#include "test_support.h"

namespace vestral::sidecar {
namespace {

using vestral::testing::TempDir;
using vestral::testing::write_bytes;

TEST(DaemonLog, RotatesOnlyAboveTheThreshold) {
    for (uint64_t size : {kDaemonLogRotationBytes, kDaemonLogRotationBytes + 1}) {
        TempDir home;
        write_bytes(home.path() / "daemon.log", std::string(size, 'x'));
        UniqueFd fd = open_daemon_log_for_spawn(home.path());
        ASSERT_TRUE(fd.valid());
        bool rotated = size > kDaemonLogRotationBytes;
        EXPECT_EQ(std::filesystem::exists(home.path() / "daemon.log.old"), rotated) << size;
        EXPECT_EQ(std::filesystem::file_size(home.path() / "daemon.log"), rotated ? 0 : size);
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

TEST(DaemonLog, LineBreaksFlattenOneByOne) {
    EXPECT_EQ(flatten_line_breaks("a\r\nb\nc"), "a |  | b | c");
}

}  // namespace
}  // namespace vestral::sidecar
