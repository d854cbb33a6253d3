#pragma once
// One running application per user: the first instance holds a lock file and listens on a Unix
// socket beside it (in $XDG_RUNTIME_DIR); a later launch hands its arguments over that socket
// and ends.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/lock_file.h"
#include "common/unique_fd.h"

namespace vestral::platform {

// $XDG_RUNTIME_DIR when set and absolute, else a private folder under the temp folder.
std::filesystem::path runtime_dir();

class SingleInstance {
public:
    using SecondLaunch = std::function<void(std::vector<std::string> arguments)>;

    // The first instance: listening, `on_second` called on the listener thread for each later
    // launch. Nothing when another instance holds the lock and took `arguments`.
    static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(const std::filesystem::path& dir,
                                                                               const std::string& app_id,
                                                                               const std::vector<std::string>& arguments,
                                                                               SecondLaunch on_second);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

private:
    SingleInstance(ExclusiveFileLock lock, UniqueFd listener, std::filesystem::path socket_path, SecondLaunch on_second);
    void listen();

    ExclusiveFileLock lock_;
    UniqueFd listener_;
    std::filesystem::path socket_path_;
    SecondLaunch on_second_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Sends `arguments` to the instance listening at `socket_path`; false when none answered.
bool hand_over_arguments(const std::filesystem::path& socket_path, const std::vector<std::string>& arguments);

}  // namespace vestral::platform
