#pragma once
// Child processes of the application: started in a process group of their own (so a kill
// reaches everything they started), standard input from /dev/null and their output sent to
// given descriptors.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/io_error.h"

namespace vestral::platform {

struct ExitStatus {
    int code = 0;            // when exited
    std::optional<int> signal;  // when killed by a signal
    // "exit code: N" or "signal: N".
    std::string to_string() const;
};

struct ProcessSpec {
    std::filesystem::path executable;
    std::vector<std::string> arguments;  // without the program name
    std::vector<std::string> environment;  // "NAME=value", the whole environment
    int stdout_fd = -1;  // -1: /dev/null
    int stderr_fd = -1;
    // The child gets SIGKILL when the thread that started it ends, the application's death
    // included: for a child that must not outlive the run that waits for it.
    bool end_with_parent = false;
};

class ChildProcess {
public:
    static std::expected<ChildProcess, IoError> spawn(const ProcessSpec& spec);

    ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    // Dropping the record leaves the process running.
    ~ChildProcess() = default;

    uint32_t pid() const { return static_cast<uint32_t>(pid_); }
    // Without waiting: the exit status once the process has ended (it is then reaped).
    std::expected<std::optional<ExitStatus>, IoError> try_wait();
    // SIGKILL to the process group.
    std::expected<void, IoError> kill();
    std::expected<ExitStatus, IoError> wait();

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    std::optional<ExitStatus> reaped_;
};

// The environment for a child: the process environment with `overrides` set ("NAME=value").
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace vestral::platform
