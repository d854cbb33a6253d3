#pragma once
// One running application per user: the first instance holds a lock file and listens on a Unix
// socket beside it (in $XDG_RUNTIME_DIR); a later launch hands its arguments over that socket
// and ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/lock_file.h"
#include "common/unique_fd.h"

namespace vestral::platform {

// $XDG_RUNTIME_DIR when set and absolute, else a private folder under the temp folder.
std::filesystem::path runtime_dir();

// How long a later launch waits for the running instance to take its arguments: it answers once
// its event loop ran the hand-over, which during its own start comes after the windows are built.
inline constexpr std::chrono::milliseconds kHandOverAnswerWait{30'000};

struct InstanceError {
    std::string text;
    // Another instance holds the lock and was sent the arguments but did not take them in time:
    // this launch must not run as a second application, with a second kernel on the same home.
    bool held_elsewhere = false;
};

class SingleInstance {
public:
    // Called once the application has a later launch's arguments; a launch whose arguments the
    // application never took (its loop ended first) is not answered and starts anew.
    using Delivered = std::function<void()>;
    using SecondLaunch = std::function<void(std::vector<std::string> arguments, Delivered delivered)>;

    // The first instance: listening, `on_second` called on the listener thread for each later
    // launch, which waits until `delivered` is called or this instance goes. Nothing when
    // another instance holds the lock and took `arguments`.
    static std::expected<std::unique_ptr<SingleInstance>, InstanceError> acquire(
        const std::filesystem::path& dir, const std::string& app_id, const std::vector<std::string>& arguments,
        SecondLaunch on_second, std::chrono::milliseconds answer_wait = kHandOverAnswerWait);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

private:
    // Shared with the `Delivered` calls, which may outlive this instance.
    struct Handoffs {
        std::mutex mutex;
        std::condition_variable changed;
        bool stopping = false;
        std::uint64_t delivered = 0;  // the number of the last launch delivered
    };

    SingleInstance(ExclusiveFileLock lock, UniqueFd listener, std::filesystem::path socket_path, SecondLaunch on_second);
    void listen();
    // True once launch number `launch` was delivered; false when this instance goes first.
    bool wait_delivered(std::uint64_t launch);

    ExclusiveFileLock lock_;
    UniqueFd listener_;
    std::filesystem::path socket_path_;
    SecondLaunch on_second_;
    std::shared_ptr<Handoffs> handoffs_ = std::make_shared<Handoffs>();
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

enum class HandOver {
    Taken,     // the instance has the arguments
    Absent,    // nothing listens (an instance is starting or has gone)
    Refused,   // the instance closed without taking them: it is ending
    NoAnswer,  // the arguments were sent and no answer came in time
};

// Sends `arguments` to the instance listening at `socket_path`.
HandOver hand_over_arguments(const std::filesystem::path& socket_path, const std::vector<std::string>& arguments,
                             std::chrono::milliseconds answer_wait = kHandOverAnswerWait);

}  // namespace vestral::platform
