#pragma once
// The uses of the models the kernel keeps loaded between requests (the bound recognition model,
// the speaker networks), and their release once unused for the idle-unload delay: the last use to
// end starts the delay, a use that begins before it passes calls it off. The owner guards its
// models with this one lock: a release takes what it lets go of out under it, so that no new use
// reaches that; the slow letting go (freeing memory) runs once the lock is dropped, so that no use
// or reader of the owner waits for it, and never on the thread whose use ended (a network one).
// A use that never ran its model (a request refused first) only holds it off while it lasts: the
// delay runs on from the last use that did. One that may have loaded it without running it (a live
// start refused after its family loaded the model) starts the delay when none runs, as that load
// would otherwise be kept with no deadline, and never moves a running one later.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
    // Runs under the lock and takes out what goes; gives back the work that lets it go (or none).
    using Release = std::function<std::function<void()>()>;

    explicit IdleReleases(Clock clock = [] { return std::chrono::steady_clock::now(); }) : clock_(std::move(clock)) {}
    IdleReleases(const IdleReleases&) = delete;
    ~IdleReleases();

    // Guards the owner's models and every call below.
    std::mutex& mutex() const { return mutex_; }

    // What a use did with its model.
    enum class Used : std::uint8_t { Nothing, Loaded, Ran };

    // A use of `key` began.
    void begin(const std::string& key);
    // A use of `key` ended. Once none is left and one of them ran (or loaded it with no delay
    // running), `release` runs on the reaper's thread after `idle`: at once for 0, never for none.
    void end(const std::string& key, std::optional<std::chrono::seconds> idle, Release release, Used used = Used::Ran);
    // The uses of `key` under way.
    std::size_t uses(const std::string& key) const;
    // Takes the lock and runs the releases whose delay has passed, as the reaper does when one falls
    // due; returns once those the reaper is letting go of are gone too.
    void release_due();

private:
    struct Kept {
        std::size_t uses = 0;
        Used used = Used::Nothing;  // the most the uses under way since the last deadline did
        std::optional<std::chrono::steady_clock::time_point> release_at;  // not while a use runs
        Release release;
    };
    // Under `lock`: runs what is due, letting it go with the lock dropped; the next deadline.
    std::optional<std::chrono::steady_clock::time_point> release_due(std::unique_lock<std::mutex>& lock);
    void reap();

    Clock clock_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable let_go_;  // a letting go ended
    std::size_t letting_go_ = 0;      // lettings go under way, the lock dropped
    std::map<std::string, Kept> kept_;
    std::thread reaper_;  // started with the first delayed release
    bool stopping_ = false;
};

}  // namespace vestral::kernel
