/*
 * Runs deferred work on a fixed set of threads fed by one first-in, first-out queue, and hands
 * each reply to the job's deliver callback. A queued job is taken by a worker, withdrawn once
 * canceled, or refused at shutdown, and each path ends in answer(). The mutex guards the queue,
 * the running cancel handles and the stop flag; work and delivery run with it released.
 */
#include "job_workers.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/log_redaction.h"
#include "common/thread_name.h"

namespace vestral::kernel {

KernelResponse JobWorkers::run(Job& job) {
    try {
        return job.work.run();
    } catch (const std::exception& e) {
        // The exception's text goes to the log only; the client gets a generic 500.
        log_redaction::write_log_line(std::string("vestral: a job failed: ") + e.what());
        return error_response(500, "internal error");
    }
}

void JobWorkers::answer(Job& job, KernelResponse reply) {
    // What the work holds (the model's use, its job entry, a key's claim) is let go before the client
    // hears, also when it is refused without running: a retry on the reply finds it free.
    job.work.run = nullptr;
    job.deliver(std::move(reply));
}

JobWorkers::JobWorkers(std::size_t workers, std::size_t max_waiting) : max_waiting_(max_waiting) {
    // A count of 0 still starts one thread, as queued jobs would otherwise never be served.
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) threads_.emplace_back([this] { serve(); });
}

JobWorkers::~JobWorkers() {
    // Must precede the join: an idle worker leaves serve() only once stopping_ is set.
    shut_down();
    threads_.clear();  // joins
}

void JobWorkers::submit(DeferredWork work, Deliver deliver) {
    // Canceled between its filing and now: a withdrawal that ran meanwhile could not see it.
    if (ggml_runtime::cancel_requested(work.cancel)) {
        Job job{std::move(work), std::move(deliver)};
        answer(job, run(job));
        return;
    }
    std::optional<KernelResponse> refusal;
    {
        std::lock_guard lock(mutex_);
        // Canceled jobs still in the queue take no place: with a limit of 16, 16 queued and one of
        // them canceled count as 15, so another is accepted.
        const auto live = std::count_if(waiting_.begin(), waiting_.end(),
                                        [](const Job& job) { return !ggml_runtime::cancel_requested(job.work.cancel); });
        if (stopping_) {
            refusal = error_response(503, kShuttingDownText);
        } else if (static_cast<std::size_t>(live) >= max_waiting_) {
            refusal = error_response(
                429, fmt::format("server is busy: the concurrent native session limit is reached and {} transcriptions are "
                                 "already waiting",
                                 live));
        } else {
            waiting_.push_back(Job{std::move(work), std::move(deliver)});
        }
    }
    if (refusal) {
        // The work and callback are still intact here, as only the accepting branch moves them.
        Job job{std::move(work), std::move(deliver)};
        answer(job, std::move(*refusal));
        return;
    }
    queued_.notify_one();
}

void JobWorkers::withdraw_canceled() {
    std::vector<Job> withdrawn;
    {
        std::lock_guard lock(mutex_);
        std::deque<Job> kept;
        for (Job& job : waiting_) {
            if (ggml_runtime::cancel_requested(job.work.cancel)) {
                withdrawn.push_back(std::move(job));
            } else {
                kept.push_back(std::move(job));
            }
        }
        waiting_.swap(kept);
    }
    // Runs on the withdrawing thread, outside the lock, so the work itself produces the canceled
    // job's reply.
    for (Job& job : withdrawn) answer(job, run(job));
}

void JobWorkers::shut_down() {
    std::deque<Job> refused;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Emptied under the same lock that sets the flag, so no later submit can queue behind it.
        refused.swap(waiting_);
        for (const auto& cancel : running_) ggml_runtime::request_cancel(cancel);
    }
    queued_.notify_all();
    for (Job& job : refused) answer(job, error_response(503, kShuttingDownText));
}

void JobWorkers::serve() {
    set_current_thread_name("vestral-job");
    for (;;) {
        std::unique_lock lock(mutex_);
        queued_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) return;
        Job job = std::move(waiting_.front());
        waiting_.pop_front();
        // Registered before the lock drops, so a shutdown finds the job either waiting or running.
        // The iterator is held while other workers insert and erase, so running_ needs iterators
        // that survive that.
        auto running = running_.insert(running_.end(), job.work.cancel);
        lock.unlock();
        KernelResponse reply = run(job);
        lock.lock();
        running_.erase(running);
        lock.unlock();
        answer(job, std::move(reply));
    }
}

}  // namespace vestral::kernel
