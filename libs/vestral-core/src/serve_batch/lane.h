#pragma once
// One serve-batch lane: a named owner thread running the engine over a bounded request queue,
// and the submission through which a caller hands it one request and waits for the reply.
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "common/panic_payload.h"
#include "common/thread_name.h"
#include "registry/serve_batch_lane_worker.h"
#include "serve_batch/engine.h"

namespace vestral::serve_batch {

template <class F>
struct ServeBatchLane {
    ServeBatchLane(ServeBatchConfig config, std::shared_ptr<ServeBatchLeaseHandoff> owner_state, std::shared_ptr<std::atomic<bool>> alive,
                   ChannelSender<ServeBatchRequest<F>> sender, std::thread owner)
        : config(config), owner_state(std::move(owner_state)), alive(std::move(alive)), worker(std::move(sender), std::move(owner)) {}

    ServeBatchConfig config;
    // Where a caller leaves its job token for the engine's next pass.
    std::shared_ptr<ServeBatchLeaseHandoff> owner_state;
    // True until the owner thread's engine has returned.
    std::shared_ptr<std::atomic<bool>> alive;
    registry::ServeBatchLaneWorker<ServeBatchRequest<F>> worker;

    bool live() const { return alive->load(); }
    void stop() { worker.shut_down(); }
};

// The owner thread's whole life: the creator's scope entered around the engine, and the alive
// flag cleared once that scope is put back. An exception out of the engine ends this thread
// only: unwinding drops every request the engine held or had queued, so each waiting caller is
// answered "disconnected", and the lane reads as gone. A family whose rows the engine cannot
// hold (each with a prompt and cache of its own) supplies its own engine as
// run_owner(RequestReceiver<F>, const ServeBatchConfig&, const std::shared_ptr<ServeBatchLeaseHandoff>&).
template <class F>
void serve_batch_owner_thread(std::optional<execution::NativeExecutionScope> scope, RequestReceiver<F> receiver, ServeBatchConfig config,
                              std::shared_ptr<ServeBatchLeaseHandoff> owner_state, std::shared_ptr<std::atomic<bool>> alive) {
    try {
        std::optional<execution::PreviousNativeExecutionScope> previous;
        if (scope) previous.emplace(execution::enter_native_execution_scope(std::move(*scope)));
        if constexpr (requires { F::run_owner(std::move(receiver), config, owner_state); })
            F::run_owner(std::move(receiver), config, owner_state);
        else
            run_serve_batch_engine<F>(std::move(receiver), config, std::move(owner_state), ServeBatchResidentRuntime<F>{});
    } catch (...) {
        const std::string text = panic_payload_message(std::current_exception());
        std::fprintf(stderr, "vestral %.*s serve batch owner thread failed: %s\n", static_cast<int>(F::word.size()), F::word.data(),
                     text.c_str());
    }
    alive->store(false);
}

// Starts the owner thread under the calling thread's scope; the thread-start error's text when
// it cannot be started.
template <class F>
std::expected<std::shared_ptr<ServeBatchLane<F>>, std::string> start_serve_batch_lane(ServeBatchConfig config, std::string thread_name) {
    auto [sender, receiver] = make_bounded_channel<ServeBatchRequest<F>>(config.queue_capacity);
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto owner_state = std::make_shared<ServeBatchLeaseHandoff>();
    try {
        std::thread owner([name = std::move(thread_name), scope = execution::current_native_execution_scope(), receiver = std::move(receiver),
                           config, owner_state, alive]() mutable {
            set_current_thread_name(name);
            serve_batch_owner_thread<F>(std::move(scope), std::move(receiver), config, std::move(owner_state), std::move(alive));
        });
        return std::make_shared<ServeBatchLane<F>>(config, std::move(owner_state), std::move(alive), std::move(sender), std::move(owner));
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Queues the request (a full queue is retried every millisecond until the submit deadline) and
// waits for its reply until the reply timeout.
template <class F>
ServeBatchReply<F> submit_serve_batch_job(ServeBatchLane<F>& lane, typename F::Request request, ggml_runtime::JobCancelToken control) {
    auto [reply, receiver] = make_reply_channel<ServeBatchReply<F>>();
    auto sender = lane.worker.sender();
    if (!sender) return std::unexpected(ServeBatchError{ServeBatchError::Disconnected{}});
    ServeBatchRequest<F> job{execution::current_native_execution_scope(), std::move(reply), std::move(request), std::move(control)};
    const auto submit_deadline = std::chrono::steady_clock::now() + lane.config.submit_deadline;
    while (auto refused = sender->try_send(std::move(job))) {
        if (refused->first == SendRefusal::Disconnected) return std::unexpected(ServeBatchError{ServeBatchError::Disconnected{}});
        if (std::chrono::steady_clock::now() >= submit_deadline) return std::unexpected(ServeBatchError{ServeBatchError::QueueFull{}});
        job = std::move(refused->second);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sender.reset();
    const auto reply_deadline = std::chrono::steady_clock::now() + lane.config.reply_timeout;
    if (auto answer = receiver.receive_until(reply_deadline)) return std::move(*answer);
    if (std::chrono::steady_clock::now() >= reply_deadline) return std::unexpected(ServeBatchError{ServeBatchError::ReplyTimedOut{}});
    return std::unexpected(ServeBatchError{ServeBatchError::Disconnected{}});
}

}  // namespace vestral::serve_batch
