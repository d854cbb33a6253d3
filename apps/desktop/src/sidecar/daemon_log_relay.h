#pragma once
// The kernel's output reaches daemon.log through a pipe that a relay thread drains into the
// file, rotating it once it is larger than the bound. A kernel holding the file itself would
// keep writing into the renamed copy, and the log would grow for as long as it runs.
#include <expected>
#include <filesystem>
#include <memory>

#include "common/unique_fd.h"

namespace vestral::sidecar {

class DaemonLogRelay {
public:
    // Relays into `log`, the open daemon.log of `home`. The write end goes to the child. When no
    // pipe or thread can be had, `log` comes back so the child can write the file itself.
    static std::expected<DaemonLogRelay, UniqueFd> start(const std::filesystem::path& home, UniqueFd log);

    int child_end() const { return child_end_.get(); }
    // Once the child was started: the relay ends when the child and what it started have closed it.
    void close_child_end() { child_end_.reset(); }
    // Returns once what the child wrote before the call is in the file (an exited child's last
    // words before its crash is recorded). Waits for no more than the pipe holds.
    void flush() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    UniqueFd child_end_;
};

}  // namespace vestral::sidecar
