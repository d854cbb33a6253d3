// Spin briefly, then sleep: back-to-back graphs find the workers awake, idle workers cost nothing.
#include "threadpool.h"

#include <pthread.h>
#include <sched.h>
#include <string>

namespace ggml_cpu {

namespace {

constexpr int SPIN_ROUNDS = 1 << 12;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits until pred() holds, spinning first and yielding after.
template <typename Pred> void wait_until(Pred pred) {
    for (int i = 0; !pred(); ++i) {
        if (i < SPIN_ROUNDS) {
            relax();
        } else {
            sched_yield();
        }
    }
}

} // namespace

ThreadPool::ThreadPool(int n_threads) : n_threads_(n_threads < 1 ? 1 : n_threads) {
    workers_.reserve((size_t)n_threads_ - 1);
    for (int i = 1; i < n_threads_; ++i) {
        workers_.emplace_back([this, i] { worker_main(i); });
        const std::string name = "ggml-cpu-" + std::to_string(i);
        pthread_setname_np(workers_.back().native_handle(), name.substr(0, 15).c_str());
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.store(true);
        generation_.fetch_add(1);
    }
    wake_.notify_all();
    for (std::thread & t : workers_) {
        t.join();
    }
}

void ThreadPool::run(Task task, void * arg) {
    if (n_threads_ == 1) {
        task(arg, 0);
        return;
    }
    task_ = task;
    arg_ = arg;
    n_finished_.store(0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    task(arg, 0);
    wait_until([&] { return n_finished_.load(std::memory_order_acquire) == n_threads_ - 1; });
}

void ThreadPool::barrier() {
    if (n_threads_ == 1) {
        return;
    }
    const int phase = barrier_phase_.load(std::memory_order_relaxed);
    if (barrier_count_.fetch_add(1, std::memory_order_acq_rel) == n_threads_ - 1) {
        barrier_count_.store(0, std::memory_order_relaxed);
        barrier_phase_.fetch_add(1, std::memory_order_release);
        return;
    }
    wait_until([&] { return barrier_phase_.load(std::memory_order_acquire) != phase; });
}

void ThreadPool::worker_main(int ith) {
    uint64_t seen = 0;
    for (;;) {
        // Spin for a new generation, then sleep on the condition variable.
        int spins = 0;
        while (generation_.load(std::memory_order_acquire) == seen && spins < SPIN_ROUNDS) {
            relax();
            ++spins;
        }
        if (generation_.load(std::memory_order_acquire) == seen) {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
        }
        seen = generation_.load(std::memory_order_acquire);
        if (stop_.load()) {
            return;
        }
        task_(arg_, ith);
        n_finished_.fetch_add(1, std::memory_order_acq_rel);
    }
}

} // namespace ggml_cpu
