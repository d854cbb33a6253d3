// Persistent worker threads: created once per CPU backend, woken per graph, never per node.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace ggml_cpu {

// A 32-bit word threads wait on until it changes: a short spin (the common case between nodes), then a
// futex sleep, so waiting threads give their core back when the machine is busy.
class Signal {
  public:
    uint32_t load() const { return value_.load(std::memory_order_acquire); }
    // Returns once the value differs from `old`.
    void wait_while(uint32_t old);
    // Adds `delta`, wakes sleepers; returns the value before.
    uint32_t add(uint32_t delta);
    // Adds `delta`, wakes one sleeper: it must call wake() for the others.
    void add_waking_one(uint32_t delta);
    // Wakes the sleepers, if any.
    void wake();
    // Adds `delta`, wakes sleepers only if the sum is `wake_at`: for waiters that wait for that value and
    // may sleep through the ones before it.
    void add_waking_at(uint32_t delta, uint32_t wake_at);
    // Stores v and wakes sleepers.
    void set(uint32_t v);
    void store(uint32_t v) { value_.store(v, std::memory_order_relaxed); }

  private:
    std::atomic<uint32_t> value_{0};
    std::atomic<uint32_t> sleepers_{0};
};

class Barrier {
  public:
    // Returns when n threads have called it (every caller passes the same n).
    void wait(int n);

  private:
    alignas(64) std::atomic<uint32_t> count_{0};
    alignas(64) Signal phase_;
};

class ThreadPool {
  public:
    using Task = void (*)(void * arg, int ith);

    // n_threads counts the calling thread, which always takes part as thread 0.
    explicit ThreadPool(int n_threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool & operator=(const ThreadPool &) = delete;

    int size() const { return n_threads_; }

    // Runs task(arg, ith) for every ith in [0, size()) and returns when all have finished.
    void run(Task task, void * arg);

    // Called by threads [0, n) of a running task; returns when all n have arrived.
    void barrier(int n) { barrier_.wait(n); }

  private:
    void worker_main(int ith);

    const int n_threads_;
    std::vector<std::thread> workers_;

    alignas(64) Signal generation_;
    alignas(64) Signal finished_;
    std::atomic<bool> stop_{false};
    Task task_ = nullptr;
    void * arg_ = nullptr;

    Barrier barrier_;
};

} // namespace ggml_cpu
