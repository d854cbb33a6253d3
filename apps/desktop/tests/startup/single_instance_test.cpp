#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/unique_fd.h"
#include "startup/single_instance.h"
#include "test_support.h"

namespace vestral::platform {
namespace {

using vestral::testing::TempDir;

// A first instance in a private folder that keeps what a later launch handed over.
class FirstInstance : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(dir.path().c_str(), 0700);
        auto keep = [&](std::vector<std::string> args) {
            std::lock_guard lock(mutex);
            received = std::move(args);
            arrived.notify_all();
        };
        auto acquired = SingleInstance::acquire(dir.path(), "app", {"vestral-desktop"}, keep);
        ASSERT_TRUE(acquired) << acquired.error();
        ASSERT_NE(*acquired, nullptr);
        first = std::move(*acquired);
    }
    // A later launch with `arguments`, and what the first instance received from it.
    std::optional<std::vector<std::string>> launch_again(const std::vector<std::string>& arguments) {
        auto second = SingleInstance::acquire(dir.path(), "app", arguments, {});
        EXPECT_TRUE(second) << second.error();
        if (!second || *second != nullptr) return std::nullopt;
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return received.has_value(); });
        return received;
    }

    TempDir dir;
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::vector<std::string>> received;
    std::unique_ptr<SingleInstance> first;
};

TEST_F(FirstInstance, LaterLaunchHandsItsArgumentsToTheFirst) {
    const std::vector<std::string> arguments{"vestral-desktop", "vestral://install?model=m"};
    EXPECT_EQ(launch_again(arguments), arguments);
}

// A local peer that connects and never writes cannot keep the next launch from being served.
TEST_F(FirstInstance, SilentPeerDoesNotBlockLaterLaunches) {
    UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir.path() / "app.sock").string();
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(silent.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    const std::vector<std::string> arguments{"vestral-desktop", "--minimized"};
    EXPECT_EQ(launch_again(arguments), arguments);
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
