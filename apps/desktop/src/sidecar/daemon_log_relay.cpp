#include "sidecar/daemon_log_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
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

// The managed and the server-mode kernel share the file: one rotates it at a time.
std::mutex& rotation_mutex() {
    static auto* m = new std::mutex;  // never destroyed: detached relays may outlive statics
    return *m;
}

bool same_file(int fd, const fs::path& path) {
    struct stat open_one{}, named{};
    return ::fstat(fd, &open_one) == 0 && ::stat(path.c_str(), &named) == 0 && open_one.st_dev == named.st_dev &&
           open_one.st_ino == named.st_ino;
}

// Appends to the file named daemon.log now: reopened when another relay or a spawn rotated it,
// rotated first when larger than the bound. Best effort, as the kernel's own writes would be.
void append(const fs::path& home, UniqueFd& log, std::string_view bytes) {
    std::lock_guard lock(rotation_mutex());
    const fs::path path = home / kDaemonLogFileName;
    if (!log.valid() || !same_file(log.get(), path)) log = open_daemon_log_for_spawn(home);
    struct stat info{};
    if (log.valid() && ::fstat(log.get(), &info) == 0 && static_cast<uint64_t>(info.st_size) > kDaemonLogRotationBytes) {
        log = open_daemon_log_for_spawn(home);
    }
    if (!log.valid()) return;
    while (!bytes.empty()) {
        const ssize_t n = ::write(log.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Moves one read of the pipe to the file; false at the end of the pipe or on a read error.
bool relay_once(int pipe, const fs::path& home, UniqueFd& log, std::string& buffer, bool& drained) {
    const ssize_t n = ::read(pipe, buffer.data(), buffer.size());
    drained = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n < 0) return errno == EINTR || drained;
    if (n == 0) return false;
    append(home, log, std::string_view(buffer.data(), static_cast<size_t>(n)));
    return true;
}

void run_relay(const std::shared_ptr<DaemonLogRelay::State>& state, UniqueFd pipe, fs::path home, UniqueFd log) {
    std::string buffer(kRelayChunkBytes, '\0');
    bool open = true;
    while (open) {
        pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {state->wake.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bool drained = false;
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            (void)!::read(state->wake.get(), &count, sizeof count);
            uint64_t asked = 0;
            {
                std::lock_guard lock(state->mutex);
                asked = state->asked;
            }
            while (open && !drained) open = relay_once(pipe.get(), home, log, buffer, drained);
            std::lock_guard lock(state->mutex);
            state->served = asked;
            state->changed.notify_all();
        } else if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            open = relay_once(pipe.get(), home, log, buffer, drained);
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

std::optional<DaemonLogRelay> DaemonLogRelay::start(const fs::path& home, UniqueFd log) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd read_end(ends[0]), write_end(ends[1]);
    auto state = std::make_shared<State>();
    state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->wake.valid() || ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) return std::nullopt;
    std::thread([state, pipe = std::move(read_end), home, log = std::move(log)]() mutable {
        desktop::run_thread_body("vestral-kernlog", [&] { run_relay(state, std::move(pipe), home, std::move(log)); });
        mark_ended(*state);
    }).detach();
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
