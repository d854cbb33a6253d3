#pragma once
// The kernel's job workers: a fixed number of threads that run the work routes defer (media
// decode and recognition) in the order it was queued, so that the connection threads only read
// requests, queue work and answer. Past the running ones, a bounded number wait their turn.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "http_exchange.h"

namespace vestral::kernel {

inline constexpr std::string_view kShuttingDownText = "the kernel is shutting down";

class JobWorkers {
public:
    // Gets the work's reply, on a worker thread, or on the submitting thread when refused.
    using Deliver = std::move_only_function<void(KernelResponse)>;

    JobWorkers(std::size_t workers, std::size_t max_waiting);
    ~JobWorkers();
    JobWorkers(const JobWorkers&) = delete;
    JobWorkers& operator=(const JobWorkers&) = delete;

    // Queues the work, or refuses it at once: 429 when `max_waiting` jobs already wait, 503 once
    // shut down. Waiting jobs whose cancel was requested do not count. Work whose cancel was
    // requested already is answered at once, as `withdraw_canceled` answers it.
    void submit(DeferredWork work, Deliver deliver);
    // Answers, on the calling thread, every waiting job whose cancel was requested, instead of
    // leaving its client to wait for a free worker. Its `run` is called, and returns at once.
    void withdraw_canceled();
    // Refuses new work, answers every waiting job with 503 without running it, and cancels the
    // running ones, which answer once they stop. Returns without waiting for them.
    void shut_down();

private:
    struct Job {
        DeferredWork work;
        Deliver deliver;
    };
    void serve();
    static KernelResponse run(Job& job);
    static void answer(Job& job, KernelResponse reply);

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Job> waiting_;
    std::list<ggml_runtime::JobCancelToken> running_;
    bool stopping_ = false;
    std::size_t max_waiting_;
    // Last: joined before the queue they read is destroyed.
    std::vector<std::jthread> threads_;
};

}  // namespace vestral::kernel
