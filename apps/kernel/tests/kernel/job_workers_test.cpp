// The job workers: queue order, the bound on waiting jobs, canceled waiting jobs answered at once,
// and a shutdown that answers every job.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "job_workers.h"

namespace vestral::kernel {
namespace {

using ggml_runtime::cancel_requested;
using ggml_runtime::new_job_cancel_token;

// The replies in the order they were delivered, each under the name of its job.
class Replies {
public:
    JobWorkers::Deliver to(std::string name) {
        return [this, name = std::move(name)](KernelResponse reply) {
            std::lock_guard lock(mutex_);
            got_.push_back({name, std::move(reply)});
            arrived_.notify_all();
        };
    }
    // Waits (at most a generous bound, so a lost reply fails instead of hanging) for `count`.
    std::vector<std::pair<std::string, KernelResponse>> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return got_.size() >= count; });
        return got_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::pair<std::string, KernelResponse>> got_;
};

DeferredWork answering(std::string body, ggml_runtime::JobCancelToken cancel = new_job_cancel_token()) {
    return {[body = std::move(body)] { return json_response(200, body); }, std::move(cancel)};
}

// A job that holds its worker until `release` is set, or until it is canceled.
DeferredWork holding(std::promise<void>& started, std::shared_future<void> release) {
    auto cancel = new_job_cancel_token();
    return {[&started, release, cancel] {
                started.set_value();
                while (release.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
                    if (cancel_requested(cancel)) return error_response(409, "canceled");
                }
                return json_response(200, "held");
            },
            cancel};
}

std::vector<std::string> names(const std::vector<std::pair<std::string, KernelResponse>>& replies) {
    std::vector<std::string> out;
    for (const auto& [name, reply] : replies) out.push_back(name + " " + std::to_string(reply.status));
    return out;
}

TEST(JobWorkers, JobsRunInQueueOrderAndPastTheWaitingBoundAreRefusedAsBusy) {
    Replies replies;
    std::promise<void> started;
    std::promise<void> release;
    JobWorkers workers(1, 2);
    workers.submit(holding(started, release.get_future().share()), replies.to("held"));
    started.get_future().wait();
    workers.submit(answering("b"), replies.to("b"));
    auto abandoned = new_job_cancel_token();
    workers.submit(answering("c", abandoned), replies.to("c"));
    workers.submit(answering("d"), replies.to("d"));  // two wait already
    auto refused = replies.wait_for(1);
    ASSERT_EQ(names(refused), std::vector<std::string>{"d 429"});
    EXPECT_NE(refused[0].second.body.find("server is busy: the concurrent native session limit is reached"),
              std::string::npos)
        << refused[0].second.body;
    // A waiting job whose client went away no longer counts against the bound.
    ggml_runtime::request_cancel(abandoned);
    workers.submit(answering("e"), replies.to("e"));
    release.set_value();
    EXPECT_EQ(names(replies.wait_for(5)), (std::vector<std::string>{"d 429", "held 200", "b 200", "c 200", "e 200"}));
}

// A waiting job whose cancel was requested is answered when it is withdrawn, while the worker is
// still busy; the others keep their turn.
TEST(JobWorkers, ACanceledWaitingJobIsAnsweredWithoutWaitingForAWorker) {
    Replies replies;
    std::promise<void> started;
    std::promise<void> release;
    JobWorkers workers(1, 4);
    workers.submit(holding(started, release.get_future().share()), replies.to("held"));
    started.get_future().wait();
    auto canceled = new_job_cancel_token();
    workers.submit({[canceled] { return error_response(cancel_requested(canceled) ? 409 : 200, ""); }, canceled},
                   replies.to("canceled"));
    workers.submit(answering("kept"), replies.to("kept"));
    workers.withdraw_canceled();  // nothing is canceled yet
    ggml_runtime::request_cancel(canceled);
    workers.withdraw_canceled();
    EXPECT_EQ(names(replies.wait_for(1)), std::vector<std::string>{"canceled 409"});
    // Canceled before it was queued, after the withdrawal its cancel prompted: answered the same way.
    auto early = new_job_cancel_token();
    ggml_runtime::request_cancel(early);
    workers.submit({[early] { return error_response(cancel_requested(early) ? 409 : 200, ""); }, early}, replies.to("early"));
    EXPECT_EQ(names(replies.wait_for(2)), (std::vector<std::string>{"canceled 409", "early 409"}));
    release.set_value();
    EXPECT_EQ(names(replies.wait_for(4)), (std::vector<std::string>{"canceled 409", "early 409", "held 200", "kept 200"}));
}

TEST(JobWorkers, ShutDownAnswersWaitingJobsWithoutRunningThemAndCancelsTheRunningOne) {
    Replies replies;
    std::promise<void> started;
    std::promise<void> never;
    JobWorkers workers(1, 4);
    workers.submit(holding(started, never.get_future().share()), replies.to("running"));
    started.get_future().wait();
    std::atomic<bool> ran = false;
    workers.submit({[&ran] {
                        ran = true;
                        return json_response(200, "late");
                    },
                    new_job_cancel_token()},
                   replies.to("waiting"));
    workers.shut_down();
    workers.submit(answering("after"), replies.to("after"));
    auto got = replies.wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    // The waiting job is answered by the shutdown itself, the running one once it stops.
    auto answered = names(got);
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::string>{"after 503", "running 409", "waiting 503"}));
    for (const auto& [name, reply] : got) {
        if (reply.status == 503) {
            EXPECT_NE(reply.body.find(kShuttingDownText), std::string::npos) << name;
        }
    }
    EXPECT_FALSE(ran);
}

// A job refused without running lets go of what its work holds before its client hears, as an
// answered one does: a retry on seeing the refusal finds, say, its key's claim free.
TEST(JobWorkers, ARefusedJobLetsGoOfItsWorkBeforeItsClientHears) {
    enum class Refused { Busy, AfterShutdown, WaitingAtShutdown };
    struct Case {
        const char* name;
        Refused when;
        int status;
    };
    for (const Case& c : {Case{"busy", Refused::Busy, 429}, Case{"after shutdown", Refused::AfterShutdown, 503},
                          Case{"waiting at shutdown", Refused::WaitingAtShutdown, 503}}) {
        SCOPED_TRACE(c.name);
        Replies replies;
        std::promise<void> started;
        std::promise<void> release;
        JobWorkers workers(1, 1);
        workers.submit(holding(started, release.get_future().share()), replies.to("held"));
        started.get_future().wait();
        if (c.when == Refused::Busy) workers.submit(answering("waiting"), replies.to("waiting"));
        if (c.when == Refused::AfterShutdown) workers.shut_down();
        auto holds = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = holds;
        int heard_status = 0;
        bool held_when_heard = true;
        workers.submit({[holds = std::move(holds)] { return json_response(200, "ran"); }, new_job_cancel_token()},
                       [&](KernelResponse reply) {
                           held_when_heard = !watch.expired();
                           heard_status = reply.status;
                       });
        if (c.when == Refused::WaitingAtShutdown) workers.shut_down();
        // Each refusal is delivered on this thread, by the submit or the shutdown.
        EXPECT_EQ(heard_status, c.status);
        EXPECT_FALSE(held_when_heard);
        release.set_value();
    }
}
}  // namespace
}  // namespace vestral::kernel
