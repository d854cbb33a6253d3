#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/unique_fd.h"
#include "platform/single_instance.h"
#include "test_support.h"

namespace vestral::platform {
namespace {

using vestral::testing::TempDir;

TEST(SingleInstance, LaterLaunchHandsItsArgumentsToTheFirst) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::vector<std::string>> received;
    auto first = SingleInstance::acquire(dir.path(), "app", {"vestral-desktop"}, [&](std::vector<std::string> args) {
        std::lock_guard lock(mutex);
        received = std::move(args);
        arrived.notify_all();
    });
    ASSERT_TRUE(first) << first.error();
    ASSERT_NE(*first, nullptr);
    auto second = SingleInstance::acquire(dir.path(), "app", {"vestral-desktop", "vestral://install?model=m"}, {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, nullptr);
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return received.has_value(); });
    EXPECT_EQ(*received, (std::vector<std::string>{"vestral-desktop", "vestral://install?model=m"}));
}

// A local peer that connects and never writes cannot keep the next launch from being served.
TEST(SingleInstance, SilentPeerDoesNotBlockLaterLaunches) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::vector<std::string>> received;
    auto first = SingleInstance::acquire(dir.path(), "app", {"vestral-desktop"}, [&](std::vector<std::string> args) {
        std::lock_guard lock(mutex);
        received = std::move(args);
        arrived.notify_all();
    });
    ASSERT_TRUE(first && *first);

    UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir.path() / "app.sock").string();
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(silent.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    auto second = SingleInstance::acquire(dir.path(), "app", {"vestral-desktop", "--minimized"}, {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, nullptr);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return received.has_value(); }));
    EXPECT_EQ(*received, (std::vector<std::string>{"vestral-desktop", "--minimized"}));
}

// In a folder other users may write to, one of them could plant the lock and the socket first
// and so receive every later launch's arguments, deep links included.
TEST(SingleInstance, RefusesAFolderOthersMayWriteTo) {
    TempDir dir;
    for (mode_t mode : {0777, 0770, 01777}) {
        ::chmod(dir.path().c_str(), mode);
        auto instance = SingleInstance::acquire(dir.path(), "app", {}, [](std::vector<std::string>) {});
        ASSERT_FALSE(instance) << std::oct << mode;
        EXPECT_NE(instance.error().find(dir.path().string()), std::string::npos) << instance.error();
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "app.sock"));
    }
}

}  // namespace
}  // namespace vestral::platform
