#pragma once
// The uses of the models the kernel keeps loaded between requests (the bound recognition model,
// the speaker networks), and their release once unused for the idle-unload delay: the last use to
// end starts the delay, a use that begins before it passes calls it off. The owner guards its
// models with this one lock, so that a release and a new use never overlap.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vestral::kernel {

class IdleReleases {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit IdleReleases(Clock clock = [] { return std::chrono::steady_clock::now(); }) : clock_(std::move(clock)) {}
    IdleReleases(const IdleReleases&) = delete;
    ~IdleReleases();

    // Guards the owner's models and every call below.
    std::mutex& mutex() const { return mutex_; }

    // A use of `key` began.
    void begin(const std::string& key);
    // A use of `key` ended. Once none is left, `release` runs after `idle`: at once (on this thread)
    // for 0, never for none, else on the reaper's thread under the lock.
    void end(const std::string& key, std::optional<std::chrono::seconds> idle, std::function<void()> release);
    // The uses of `key` under way.
    std::size_t uses(const std::string& key) const;
    // Takes the lock and runs the releases whose delay has passed, as the reaper does when one falls due.
    void release_due();

private:
    struct Kept {
        std::size_t uses = 0;
        std::optional<std::chrono::steady_clock::time_point> release_at;
        std::function<void()> release;
    };
    // Under the lock: runs what is due; the next deadline.
    std::optional<std::chrono::steady_clock::time_point> release_due_locked();
    void reap();

    Clock clock_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Kept> kept_;
    std::thread reaper_;  // started with the first delayed release
    bool stopping_ = false;
};

}  // namespace vestral::kernel
