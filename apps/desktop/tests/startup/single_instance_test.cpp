#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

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
        auto keep = [&](std::vector<std::string> args, SingleInstance::Delivered delivered) {
            std::lock_guard lock(mutex);
            received = std::move(args);
            delivered();
            arrived.notify_all();
        };
        auto acquired = SingleInstance::acquire(dir.path(), "app", {"vestral-desktop"}, keep);
        ASSERT_TRUE(acquired) << acquired.error().text;
        ASSERT_NE(*acquired, nullptr);
        first = std::move(*acquired);
    }
    // A later launch with `arguments`, and what the first instance received from it.
    std::optional<std::vector<std::string>> launch_again(const std::vector<std::string>& arguments) {
        auto second = SingleInstance::acquire(dir.path(), "app", arguments, {});
        EXPECT_TRUE(second) << second.error().text;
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

// Nor can one that sends its message a byte at a time: the first instance hangs up on it.
TEST_F(FirstInstance, TricklingPeerIsCutOff) {
    UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir.path() / "app.sock").string();
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    auto cut_off = std::async(std::launch::async, [&] {
        for (int i = 0; i < 50; ++i) {
            if (::send(peer.get(), " ", 1, MSG_NOSIGNAL) != 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return false;
    });

    const std::vector<std::string> arguments{"vestral-desktop", "vestral://install?model=m"};
    EXPECT_EQ(launch_again(arguments), arguments);
    EXPECT_TRUE(cut_off.get());
}

// The first instance takes a launch's arguments on its event loop. One whose loop ran the
// hand-over answers, and the launch ends; one whose loop had ended first never does, so the
// launch becomes the first instance once that one is gone rather than ending with its arguments
// lost.
TEST(SingleInstance, ALaunchEndsOnlyOnceTheFirstInstanceTookItsArguments) {
    for (bool loop_runs : {true, false}) {
        SCOPED_TRACE(loop_runs ? "loop runs" : "loop ended");
        TempDir dir;
        ::chmod(dir.path().c_str(), 0700);
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<SingleInstance::Delivered> pending;
        auto first = SingleInstance::acquire(dir.path(), "app", {"vestral-desktop"},
                                             [&](std::vector<std::string>, SingleInstance::Delivered delivered) {
                                                 std::lock_guard lock(mutex);
                                                 pending = std::move(delivered);
                                                 arrived.notify_all();
                                             });
        ASSERT_TRUE(first && *first != nullptr);

        auto later = std::async(std::launch::async, [&] {
            return SingleInstance::acquire(dir.path(), "app", {"vestral-desktop", "--minimized"},
                                           [](std::vector<std::string>, SingleInstance::Delivered) {});
        });
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return pending.has_value(); }));
        }
        if (loop_runs) {
            (*pending)();
        } else {
            first->reset();
        }
        ASSERT_EQ(later.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto second = later.get();
        ASSERT_TRUE(second) << second.error().text;
        EXPECT_EQ(*second == nullptr, loop_runs);
    }
}

// A first instance in a private folder whose loop is held up: it keeps each launch handed over
// and never answers one.
struct HeldUpInstance {
    HeldUpInstance() {
        ::chmod(dir.path().c_str(), 0700);
        first = SingleInstance::acquire(dir.path(), "app", {"vestral-desktop"},
                                        [this](std::vector<std::string>, SingleInstance::Delivered delivered) {
                                            std::lock_guard lock(mutex);
                                            unanswered.push_back(std::move(delivered));
                                        });
    }
    TempDir dir;
    std::mutex mutex;
    std::vector<SingleInstance::Delivered> unanswered;
    // Last, so that it stops before what its callback touches goes.
    std::expected<std::unique_ptr<SingleInstance>, InstanceError> first;
};

// A running instance that holds the lock but never takes a launch's arguments (its loop is held
// up): the launch says so and must end, not run as a second application with a second kernel.
TEST(SingleInstance, ALaunchTheRunningInstanceNeverAnswersIsHeldElsewhere) {
    HeldUpInstance held;
    auto& [dir, mutex, unanswered, first] = held;
    ASSERT_TRUE(first && *first != nullptr);

    auto second = SingleInstance::acquire(dir.path(), "app", {"vestral-desktop"},
                                          [](std::vector<std::string>, SingleInstance::Delivered) {},
                                          std::chrono::milliseconds(200));
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held_elsewhere) << second.error().text;
    EXPECT_NE(second.error().text.find("does not answer"), std::string::npos) << second.error().text;
    std::lock_guard lock(mutex);
    EXPECT_EQ(unanswered.size(), 1u);  // handed over once, never again
}

// Launches keep coming while the running instance is held up: those it never took fill its
// queue of connections, and each later one still ends within its wait as not answered rather
// than waiting for room in that queue for as long as the instance is held up.
TEST(SingleInstance, LaunchesPastAFullQueueOfUnansweredOnesEndToo) {
    HeldUpInstance held;
    auto& [dir, mutex, unanswered, first] = held;
    ASSERT_TRUE(first && *first != nullptr);
    // More launches than the listener's queue holds (8), each handed over and never answered.
    auto launches = std::async(std::launch::async, [&] {
        std::vector<InstanceError> errors;
        for (int i = 0; i < 16; ++i) {
            auto later = SingleInstance::acquire(dir.path(), "app", {"vestral-desktop"}, {}, std::chrono::milliseconds(50));
            errors.push_back(later ? InstanceError{"started or handed over"} : later.error());
        }
        return errors;
    });
    const bool ended = launches.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    first->reset();  // lets a launch still waiting go on, so that the test ends either way
    EXPECT_TRUE(ended) << "a launch past the full queue is still waiting";
    for (const InstanceError& e : launches.get()) {
        EXPECT_TRUE(e.held_elsewhere) << e.text;
    }
}

// In a folder other users may write to, one of them could plant the lock and the socket first
// and so receive every later launch's arguments, deep links included.
TEST(SingleInstance, RefusesAFolderOthersMayWriteTo) {
    TempDir dir;
    for (mode_t mode : {0777, 0770, 01777}) {
        ::chmod(dir.path().c_str(), mode);
        auto instance = SingleInstance::acquire(dir.path(), "app", {}, [](std::vector<std::string>, SingleInstance::Delivered) {});
        ASSERT_FALSE(instance) << std::oct << mode;
        EXPECT_NE(instance.error().text.find(dir.path().string()), std::string::npos) << instance.error().text;
        EXPECT_FALSE(instance.error().held_elsewhere);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "app.sock"));
    }
}

}  // namespace
}  // namespace vestral::platform
