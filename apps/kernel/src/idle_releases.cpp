/*
 * Counts the uses under way per key and, once the last one ends, sets a deadline after which one
 * reaper thread runs that key's release. begin(), end() and uses() touch the map without locking,
 * so the caller must already hold mutex(); the public release_due() locks it itself and must be
 * called without it.
 */
#include "idle_releases.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vestral::kernel {

IdleReleases::~IdleReleases() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (reaper_.joinable()) reaper_.join();
}

void IdleReleases::begin(const std::string& key) { ++kept_[key].uses; }

void IdleReleases::end(const std::string& key, std::optional<std::chrono::seconds> idle, Release release, Used used) {
    auto it = kept_.find(key);
    if (it == kept_.end()) return;
    Kept& kept = it->second;
    // Keeps an unmatched end from wrapping the unsigned count.
    if (kept.uses > 0) --kept.uses;
    kept.used = std::max(kept.used, used);
    // Another use still holds it: the last one to finish decides.
    if (kept.uses > 0) return;
    const Used done = std::exchange(kept.used, Used::Nothing);
    // With a 60 s delay, a run ending at 100 s sets 160 s; a use ending at 130 s that only loaded
    // leaves it at 160 s.
    if (done == Used::Ran || (done == Used::Loaded && !kept.release_at)) {
        kept.release_at = idle ? std::optional(clock_() + *idle) : std::nullopt;
        kept.release = idle ? std::move(release) : nullptr;
    }
    // None ran: the deadline stands as it was, and may have passed meanwhile.
    if (!kept.release_at) return;
    if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
    wake_.notify_all();
}

std::size_t IdleReleases::uses(const std::string& key) const {
    auto it = kept_.find(key);
    return it == kept_.end() ? 0 : it->second.uses;
}

void IdleReleases::release_due() {
    std::unique_lock lock(mutex_);
    release_due(lock);
    let_go_.wait(lock, [this] { return letting_go_ == 0; });
}

std::optional<std::chrono::steady_clock::time_point> IdleReleases::release_due(std::unique_lock<std::mutex>& lock) {
    // Again after each letting go: what ended or began meanwhile is read anew.
    for (;;) {
        std::optional<std::chrono::steady_clock::time_point> next;
        std::vector<std::function<void()>> going;
        const auto now = clock_();
        for (auto it = kept_.begin(); it != kept_.end();) {
            // A key in use counts as having no deadline, even if its old one has passed.
            const auto at = it->second.uses == 0 ? it->second.release_at : std::nullopt;
            if (at && *at <= now) {
                auto release = std::move(it->second.release);
                it = kept_.erase(it);
                if (auto go = release()) going.push_back(std::move(go));
                continue;
            }
            if (at && (!next || *at < *next)) next = at;
            ++it;
        }
        // Returns only from a pass that kept the lock throughout, so the deadline is current.
        if (going.empty()) return next;
        ++letting_go_;
        lock.unlock();
        for (auto& go : going) go();
        // Destroys the closures, and whatever they own, before the lock is retaken.
        going.clear();
        lock.lock();
        --letting_go_;
        let_go_.notify_all();
    }
}

void IdleReleases::reap() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (auto next = release_due(lock)) {
            wake_.wait_for(lock, *next - clock_());
        } else {
            wake_.wait(lock);
        }
    }
}

}  // namespace vestral::kernel
