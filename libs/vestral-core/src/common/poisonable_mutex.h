#pragma once
// A mutex that remembers a holder that failed: a guard destroyed while an exception unwinds
// marks the mutex poisoned, and every later lock reports it. Locking still succeeds, so the
// caller decides whether the guarded state can be trusted.
#include <exception>
#include <mutex>

namespace vestral {

class PoisonableMutex {
public:
    class Guard {
    public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
        }
        // True when the mutex was already poisoned as this guard took it.
        bool poisoned() const { return poisoned_at_lock_; }

    private:
        friend class PoisonableMutex;
        explicit Guard(PoisonableMutex& owner)
            : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()), poisoned_at_lock_(owner.poisoned_) {}
        PoisonableMutex& owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
        bool poisoned_at_lock_;
    };

    [[nodiscard]] Guard lock() { return Guard(*this); }
    bool poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
};

}  // namespace vestral
