// Waiting spins for a bounded time, then sleeps on a futex: back-to-back nodes and graphs find the
// threads awake, and a thread whose peer lost its core stops competing for cores after the spin.
#include "threadpool.h"

#include <pthread.h>
#include <sched.h>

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

} // namespace

bool Signal::wait_while(uint32_t old, std::chrono::microseconds spin, std::chrono::microseconds yielding) {
    const auto deadline = std::chrono::steady_clock::now() + spin;
    for (int i = 1; value_.load(std::memory_order_acquire) == old; ++i) {
        relax();
        if (i % SPINS_PER_CLOCK_READ == 0 && std::chrono::steady_clock::now() > deadline) {
            for (const auto until = deadline + yielding;
                 value_.load(std::memory_order_acquire) == old && std::chrono::steady_clock::now() < until;) {
                sched_yield();
            }
            // Announce the sleep before the last look, so the writer either sees a sleeper or we see the
            // new value (both sides use sequentially consistent operations).
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            while (value_.load(std::memory_order_seq_cst) == old) {
                sleep_while(value_, old);
            }
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
            return true;
        }
    }
    return false;
}

uint32_t Signal::add(uint32_t delta) {
    const uint32_t before = value_.fetch_add(delta, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) {
        wake_all(value_);
    }
    return before;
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

ThreadPool::ThreadPool(int n_threads)
    : n_threads_(n_threads < 1 ? 1 : n_threads), calls_(std::make_unique<Call[]>((size_t)n_threads_)) {
    workers_.reserve((size_t)n_threads_ - 1);
    try {
        for (int i = 1; i < n_threads_; ++i) {
            workers_.emplace_back([this, i] { worker_main(i); });
            const std::string name = "ggml-cpu-" + std::to_string(i);
            pthread_setname_np(workers_.back().native_handle(), name.substr(0, 15).c_str());
        }
    } catch (...) {
        // Out of threads (a process or memory limit): the workers started must be joined, as a
        // joinable thread left to its destructor ends the process.
        stop();
        throw;
    }
}

ThreadPool::~ThreadPool() {
    stop();
}

void ThreadPool::stop() {
    stop_.store(true, std::memory_order_relaxed);
    const uint32_t generation = next_generation();
    for (int i = 1; i < n_threads_; ++i) {
        calls_[i].generation.set(generation);
    }
    for (std::thread & t : workers_) {
        t.join();
    }
}

uint32_t ThreadPool::next_generation() const {
    const uint32_t generation = generation_ + 1;
    return generation == 0 ? 1 : generation; // 0 means closed
}

namespace {

// Returns once no worker is inside the run whose count `active` holds.
void wait_until_left(Signal & active) {
    for (uint32_t n = active.load(); n != 0; n = active.load()) {
        active.wait_while(n);
    }
}

} // namespace

int ThreadPool::free_slot() {
    const int slot = (int)(next_generation() % SLOTS);
    wait_until_left(active_[slot]);
    return slot;
}

void ThreadPool::run(Task task, void * arg, int n) {
    n = n < n_threads_ ? n : n_threads_;
    if (n <= 1) {
        task(arg, 0);
        return;
    }
    const uint32_t generation = next_generation();
    const int slot = free_slot(); // no worker reads the slot while it changes
    generation_ = generation;
    task_[slot] = task;
    arg_[slot] = arg;
    open_.store(generation, std::memory_order_seq_cst);
    // Spinning workers see their call at once; a sleeping worker 1 is woken here and wakes its children.
    // One futex call on this thread: it starts its share sooner (waking them all took it off its core for
    // milliseconds on a busy machine). Children first, so a worker that sees its call sees theirs.
    for (int i = n - 1; i >= 1; --i) {
        calls_[i].generation.store_quietly(generation);
    }
    calls_[1].generation.wake();
    task(arg, 0);
    // Workers that have not joined yet skip this run instead of making this thread wait for them.
    open_.store(0, std::memory_order_seq_cst);
}

void ThreadPool::settle() {
    wait_until_left(active_[generation_ % SLOTS]);
}

void ThreadPool::wake_up(int n) {
    run([](void *, int) {}, nullptr, n);
}

void ThreadPool::worker_main(int ith) {
    Signal & call = calls_[ith].generation;
    uint32_t seen = 0;
    for (;;) {
        call.wait_while(seen, Signal::NODE_SPIN, IDLE_SPIN - Signal::NODE_SPIN);
        seen = call.load();
        // A child called to this run has the same generation (the called are threads [0, n), which hold
        // every parent of theirs); a child left out keeps sleeping. A child already called to a later run
        // is woken by this thread when it takes that call.
        for (int child = 2 * ith; child <= 2 * ith + 1 && child < n_threads_; ++child) {
            if (calls_[child].generation.load() == seen) {
                calls_[child].generation.wake();
            }
        }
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
