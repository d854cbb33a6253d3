// Persistent worker threads: created once per CPU backend, woken per graph, never per node.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ggml_cpu {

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

    // Called by every thread of a running task; returns when all threads have arrived.
    void barrier();

  private:
    void worker_main(int ith);

    const int n_threads_;
    std::vector<std::thread> workers_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<int> n_finished_{0};
    std::atomic<bool> stop_{false};
    Task task_ = nullptr;
    void * arg_ = nullptr;

    alignas(64) std::atomic<int> barrier_count_{0};
    alignas(64) std::atomic<int> barrier_phase_{0};
};

} // namespace ggml_cpu
