#include "sidecar/daemon_log_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/file_io.h"
#include "desktop_log/thread_entry.h"
#include "sidecar/daemon_log.h"

namespace vestral::sidecar {
namespace fs = std::filesystem;

struct DaemonLogRelay::State {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t asked = 0;   // flushes requested
    uint64_t served = 0;  // flushes done
    bool ended = false;
    UniqueFd wake;  // an eventfd: a flush is requested
};

namespace {

constexpr size_t kRelayChunkBytes = 64 * 1024;

// Appends to daemon.log, first moving it to daemon.log.old when larger than the bound. A file
// another relay or a spawn moved is larger than the bound too: the reopen finds the new one.
// Best effort, as the kernel's own writes would be.
void append(const fs::path& home, UniqueFd& log, std::string_view bytes) {
    struct stat info{};
    if (!log.valid() || ::fstat(log.get(), &info) != 0 || static_cast<uint64_t>(info.st_size) > kDaemonLogRotationBytes) {
        log = open_rotated_daemon_log(home);
    }
    if (!log.valid()) return;
    while (!bytes.empty()) {
        const ssize_t n = ::write(log.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Moves one read of at most `most` bytes from the pipe to the file: the bytes moved, 0 when the
// pipe is empty for now, nothing at its end or on a read error.
std::optional<size_t> relay_once(int pipe, const fs::path& home, UniqueFd& log, std::string& buffer, size_t most) {
    const ssize_t n = ::read(pipe, buffer.data(), std::min(most, buffer.size()));
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) return std::nullopt;
    append(home, log, std::string_view(buffer.data(), static_cast<size_t>(n)));
    return static_cast<size_t>(n);
}

// Moves what the pipe holds now, and only that: a process that inherited the pipe and writes on
// keeps no flush waiting. False at the pipe's end.
bool relay_held(int pipe, const fs::path& home, UniqueFd& log, std::string& buffer) {
    int held = 0;
    if (::ioctl(pipe, FIONREAD, &held) != 0) return true;
    for (size_t left = static_cast<size_t>(held); left > 0;) {
        const auto moved = relay_once(pipe, home, log, buffer, left);
        if (!moved) return false;
        if (*moved == 0) return true;
        left -= *moved;
    }
    return true;
}

void run_relay(DaemonLogRelay::State& state, UniqueFd pipe, const fs::path& home, UniqueFd log) {
    std::string buffer(kRelayChunkBytes, '\0');
    for (bool open = true; open;) {
        pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {state.wake.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            (void)!::read(state.wake.get(), &count, sizeof count);
            uint64_t asked = 0;
            {
                std::lock_guard lock(state.mutex);
                asked = state.asked;
            }
            open = relay_held(pipe.get(), home, log, buffer);
            std::lock_guard lock(state.mutex);
            state.served = asked;
            state.changed.notify_all();
        } else if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            open = relay_once(pipe.get(), home, log, buffer, buffer.size()).has_value();
        }
    }
}

// After the relay ended, even by a failure: no flush waits for it.
void mark_ended(DaemonLogRelay::State& state) {
    std::lock_guard lock(state.mutex);
    state.ended = true;
    state.changed.notify_all();
}

}  // namespace

std::expected<DaemonLogRelay, UniqueFd> DaemonLogRelay::start(const fs::path& home, UniqueFd log) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(std::move(log));
    UniqueFd read_end(ends[0]), write_end(ends[1]);
    auto state = std::make_shared<State>();
    state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->wake.valid() || ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(std::move(log));
    // Held apart from the thread's copy of the body, which a thread that cannot start destroys.
    auto held = std::make_shared<UniqueFd>(std::move(log));
    try {
        std::thread([state, pipe = std::move(read_end), home, held]() mutable {
            desktop::run_thread_body("vestral-kernlog", [&] { run_relay(*state, std::move(pipe), home, std::move(*held)); });
            mark_ended(*state);
        }).detach();
    } catch (const std::system_error&) {
        return std::unexpected(std::move(*held));  // no thread to spare: the kernel writes the file itself
    }
    DaemonLogRelay relay;
    relay.state_ = std::move(state);
    relay.child_end_ = std::move(write_end);
    return relay;
}

void DaemonLogRelay::flush() const {
    std::unique_lock lock(state_->mutex);
    const uint64_t mine = ++state_->asked;
    const uint64_t one = 1;
    (void)!::write(state_->wake.get(), &one, sizeof one);
    state_->changed.wait(lock, [&] { return state_->ended || state_->served >= mine; });
}

}  // namespace vestral::sidecar
