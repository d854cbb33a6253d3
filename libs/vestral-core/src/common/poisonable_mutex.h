#pragma once
// A mutex that remembers a holder that failed: a guard destroyed while an exception unwinds
// marks the mutex poisoned, and every later lock reports it. Locking still succeeds, so the
// caller decides whether the guarded state can be trusted.
#include <condition_variable>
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
            if (!released_ && std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
        }
        // True when the mutex was already poisoned as this guard took it.
        bool poisoned() const { return poisoned_at_lock_; }
        // Waits on `cv` (releasing the mutex meanwhile); true when the mutex is poisoned on wake-up.
        bool wait(std::condition_variable& cv) {
            cv.wait(lock_);
            return owner_.poisoned_;
        }
        // Releases the mutex before the guard ends; the guard then marks nothing.
        void unlock() {
            lock_.unlock();
            released_ = true;
        }

    private:
        friend class PoisonableMutex;
        explicit Guard(PoisonableMutex& owner)
            : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()), poisoned_at_lock_(owner.poisoned_) {}
        PoisonableMutex& owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
        bool poisoned_at_lock_;
        bool released_ = false;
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
