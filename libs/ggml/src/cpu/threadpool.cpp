// Waiting spins for a bounded time, then sleeps on a futex: back-to-back nodes and graphs find the
// threads awake, and a thread whose peer lost its core stops competing for cores after the spin.
#include "threadpool.h"

#include <pthread.h>

#include <chrono>
#include <climits>
#include <string>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace ggml_cpu {

namespace {

// Long enough to cover the usual imbalance of a node's tasks, short enough that a waiting thread soon
// leaves its core to a thread that lost it.
constexpr auto SPIN_TIME = std::chrono::microseconds(30);
constexpr int SPINS_PER_CLOCK_READ = 32;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void sleep_while(std::atomic<uint32_t> & word, uint32_t old) {
#if defined(__linux__)
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    syscall(SYS_futex, (uint32_t *)&word, FUTEX_WAIT_PRIVATE, old, nullptr, nullptr, 0);
#else
    word.wait(old, std::memory_order_acquire);
#endif
}

void wake_all(std::atomic<uint32_t> & word) {
#if defined(__linux__)
    syscall(SYS_futex, (uint32_t *)&word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
    word.notify_all();
#endif
}

void wake_one(std::atomic<uint32_t> & word) {
#if defined(__linux__)
    syscall(SYS_futex, (uint32_t *)&word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
    word.notify_one();
#endif
}

} // namespace

void Signal::wait_while(uint32_t old) {
    const auto deadline = std::chrono::steady_clock::now() + SPIN_TIME;
    for (int i = 1; value_.load(std::memory_order_acquire) == old; ++i) {
        relax();
        if (i % SPINS_PER_CLOCK_READ == 0 && std::chrono::steady_clock::now() > deadline) {
            // Announce the sleep before the last look, so the writer either sees a sleeper or we see the
            // new value (both sides use sequentially consistent operations).
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            while (value_.load(std::memory_order_seq_cst) == old) {
                sleep_while(value_, old);
            }
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
    }
}

uint32_t Signal::add(uint32_t delta) {
    const uint32_t before = value_.fetch_add(delta, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) {
        wake_all(value_);
    }
    return before;
}

void Signal::set_waking_one(uint32_t v) {
    value_.store(v, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) {
        wake_one(value_);
    }
}

void Signal::wake() {
    if (sleepers_.load(std::memory_order_seq_cst) != 0) {
        wake_all(value_);
    }
}

void Signal::add_waking_at(uint32_t delta, uint32_t wake_at) {
    if (value_.fetch_add(delta, std::memory_order_seq_cst) + delta == wake_at &&
        sleepers_.load(std::memory_order_seq_cst) != 0) {
        wake_all(value_);
    }
}

void Signal::set(uint32_t v) {
    value_.store(v, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) {
        wake_all(value_);
    }
}

void Barrier::wait(int n) {
    if (n <= 1) {
        return;
    }
    const uint32_t phase = phase_.load();
    if (count_.fetch_add(1, std::memory_order_acq_rel) == (uint32_t)n - 1) {
        count_.store(0, std::memory_order_relaxed);
        phase_.add(1);
        return;
    }
    phase_.wait_while(phase);
}

ThreadPool::ThreadPool(int n_threads) : n_threads_(n_threads < 1 ? 1 : n_threads) {
    workers_.reserve((size_t)n_threads_ - 1);
    for (int i = 1; i < n_threads_; ++i) {
        workers_.emplace_back([this, i] { worker_main(i); });
        const std::string name = "ggml-cpu-" + std::to_string(i);
        pthread_setname_np(workers_.back().native_handle(), name.substr(0, 15).c_str());
    }
}

ThreadPool::~ThreadPool() {
    stop_.store(true, std::memory_order_relaxed);
    generation_.add(1);
    for (std::thread & t : workers_) {
        t.join();
    }
}

uint32_t ThreadPool::next_generation() const {
    const uint32_t generation = generation_.load() + 1;
    return generation == 0 ? 1 : generation; // 0 means closed
}

int ThreadPool::free_slot() {
    const int slot = (int)(next_generation() % SLOTS);
    for (uint32_t n = active_[slot].load(); n != 0; n = active_[slot].load()) {
        active_[slot].wait_while(n);
    }
    return slot;
}

void ThreadPool::run(Task task, void * arg) {
    if (n_threads_ == 1) {
        task(arg, 0);
        return;
    }
    const uint32_t generation = next_generation();
    const int slot = free_slot(); // no worker reads the slot while it changes
    task_[slot] = task;
    arg_[slot] = arg;
    open_.store(generation, std::memory_order_seq_cst);
    // One futex call wakes one sleeping worker, which wakes the others: this thread starts its share
    // sooner (waking them all took it off its core for milliseconds on a busy machine).
    generation_.set_waking_one(generation);
    task(arg, 0);
    // Workers that have not joined yet skip this run instead of making this thread wait for them.
    open_.store(0, std::memory_order_seq_cst);
}

void ThreadPool::worker_main(int ith) {
    uint32_t seen = 0;
    for (;;) {
        generation_.wait_while(seen);
        generation_.wake();
        seen = generation_.load();
        if (stop_.load(std::memory_order_relaxed)) {
            return;
        }
        // Counted before the look at open_, and the caller closes a run before it looks at the count
        // (both sequentially consistent): a worker either joins a run whose slot stays as it is until the
        // worker leaves, or skips it without reading the slot.
        Signal & active = active_[seen % SLOTS];
        active.add(1);
        if (open_.load(std::memory_order_seq_cst) == seen) {
            task_[seen % SLOTS](arg_[seen % SLOTS], ith);
        }
        active.add_waking_at((uint32_t)-1, 0);
    }
}

} // namespace ggml_cpu
