#include "startup/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/env.h"
#include "common/private_folder.h"
#include "desktop_log/thread_entry.h"
#include "json/reader.h"
#include "json/writer.h"

namespace vestral::platform {

namespace {

constexpr std::size_t kMaxMessageBytes = 1 << 20;
// A peer has this long to send its whole message.
constexpr int kPeerReadSeconds = 2;

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.size() >= sizeof(addr.sun_path)) return std::nullopt;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The launch's arguments as a JSON array of strings; other messages, and a message not whole
// within kPeerReadSeconds, are dropped.
std::optional<std::vector<std::string>> read_arguments(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPeerReadSeconds);
    std::string message;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        message.append(buf, static_cast<std::size_t>(n));
        if (message.size() > kMaxMessageBytes) return std::nullopt;
    }
    auto value = json::parse(message);
    if (!value || value->as_array() == nullptr) return std::nullopt;
    std::vector<std::string> args;
    for (const json::Value& v : *value->as_array()) {
        if (v.as_string() == nullptr) return std::nullopt;
        args.push_back(*v.as_string());
    }
    return args;
}

bool same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

std::filesystem::path runtime_dir() {
    if (auto xdg = env_var_non_empty("XDG_RUNTIME_DIR"); xdg && std::filesystem::path(*xdg).is_absolute()) return *xdg;
    std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("vestral-{}", ::getuid());
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

HandOver hand_over_arguments(const std::filesystem::path& socket_path, const std::vector<std::string>& arguments,
                             std::chrono::milliseconds answer_wait) {
    auto addr = socket_address(socket_path);
    if (!addr) return HandOver::Absent;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return HandOver::Absent;
    // A holder that takes no launches leaves them in its queue: once that is full, a connect (and
    // a send it does not read) would wait as long as the holder is held up, so both wait this long.
    // (At least a millisecond: none would be no bound at all.)
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(std::max(answer_wait, std::chrono::milliseconds(1)));
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timeval send_wait{static_cast<time_t>(whole.count()), static_cast<suseconds_t>((wait - whole).count())};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait) != 0) return HandOver::Absent;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        return errno == EAGAIN ? HandOver::NoAnswer : HandOver::Absent;
    }
    json::Writer w;
    w.begin_array();
    for (const std::string& a : arguments) w.string(a);
    w.end_array();
    if (!write_all(fd.get(), w.str())) return errno == EAGAIN ? HandOver::NoAnswer : HandOver::Refused;
    ::shutdown(fd.get(), SHUT_WR);
    // One byte once the arguments were taken; a close without it says the instance is ending.
    char ack = 0;
    pollfd p{fd.get(), POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, static_cast<int>(answer_wait.count()))) < 0 && errno == EINTR) {
    }
    if (ready != 1) return HandOver::NoAnswer;
    return ::recv(fd.get(), &ack, 1, 0) == 1 ? HandOver::Taken : HandOver::Refused;
}

std::expected<std::unique_ptr<SingleInstance>, InstanceError> SingleInstance::acquire(
    const std::filesystem::path& dir, const std::string& app_id, const std::vector<std::string>& arguments,
    SecondLaunch on_second, std::chrono::milliseconds answer_wait) {
    auto failed = [](std::string text) { return std::unexpected(InstanceError{std::move(text)}); };
    if (auto unsafe = unsafe_private_folder(dir)) return failed("single-instance folder refused: " + *unsafe);
    const std::filesystem::path lock_path = dir / (app_id + ".lock");
    const std::filesystem::path socket_path = dir / (app_id + ".sock");
    // The holder may still be binding its socket: retry the hand-over for a short while.
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto lock = ExclusiveFileLock::try_acquire(lock_path);
        if (lock) {
            auto addr = socket_address(socket_path);
            if (!addr) return failed(fmt::format("single-instance socket path is too long: {}", socket_path.string()));
            ::unlink(socket_path.c_str());
            UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
                ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0) {
                return failed(fmt::format("could not listen on {}: {}", socket_path.string(), std::strerror(errno)));
            }
            return std::unique_ptr<SingleInstance>(
                new SingleInstance(std::move(*lock), std::move(listener), socket_path, std::move(on_second)));
        }
        if (lock.error().code != EWOULDBLOCK) {
            return failed(fmt::format("could not lock {}: {}", lock_path.string(), lock.error().to_string()));
        }
        const HandOver handed = hand_over_arguments(socket_path, arguments, answer_wait);
        if (handed == HandOver::Taken) return std::unique_ptr<SingleInstance>();
        // Sent again, the arguments could arrive twice; the instance has them and runs on.
        if (handed == HandOver::NoAnswer) {
            return std::unexpected(
                InstanceError{fmt::format("another instance holds {} but does not answer", lock_path.string()), true});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Still ending, or never listening: this launch runs alone rather than not at all.
    return failed(fmt::format("another instance holds {} but takes no launches", lock_path.string()));
}

SingleInstance::SingleInstance(ExclusiveFileLock lock, UniqueFd listener, std::filesystem::path socket_path,
                               SecondLaunch on_second)
    : lock_(std::move(lock)),
      listener_(std::move(listener)),
      socket_path_(std::move(socket_path)),
      on_second_(std::move(on_second)) {
    thread_ = std::thread([this] { desktop::run_thread_body("vestral-instance", [this] { listen(); }); });
}

SingleInstance::~SingleInstance() {
    stopping_ = true;
    {
        std::lock_guard lock(handoffs_->mutex);
        handoffs_->stopping = true;
    }
    handoffs_->changed.notify_all();
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::unlink(socket_path_.c_str());
}

bool SingleInstance::wait_delivered(std::uint64_t launch) {
    std::unique_lock lock(handoffs_->mutex);
    handoffs_->changed.wait(lock, [&] { return handoffs_->delivered == launch || handoffs_->stopping; });
    return handoffs_->delivered == launch;
}

void SingleInstance::listen() {
    std::uint64_t launches = 0;
    while (!stopping_) {
        UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.get() < 0) {
            if (stopping_) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return;
        }
        if (!same_user(conn.get())) continue;
        // Launches are served one at a time: a peer that never finishes its message, or sends
        // it a byte at a time, must not hold up the ones after it.
        auto args = read_arguments(conn.get());
        if (!args) continue;
        const std::uint64_t launch = ++launches;
        on_second_(std::move(*args), [handoffs = handoffs_, launch] {
            {
                std::lock_guard lock(handoffs->mutex);
                handoffs->delivered = launch;
            }
            handoffs->changed.notify_all();
        });
        // Unanswered, the launch tries again and becomes the first instance once this one went.
        if (!wait_delivered(launch)) return;
        char ack = 1;
        write_all(conn.get(), std::string_view(&ack, 1));
    }
}

}  // namespace vestral::platform
