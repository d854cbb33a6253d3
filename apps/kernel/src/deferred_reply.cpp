#include "deferred_reply.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <exception>
#include <memory>

namespace vestral::kernel {
namespace {

namespace asio = boost::asio;

// The job's answer, shared with the job: it may still be inside the send when the connection,
// woken by it, has moved on.
struct Answer {
    explicit Answer(const asio::any_io_executor& executor) : channel(executor, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, KernelResponse)> channel;
    std::atomic<bool> given = false;
};

// Only the answer ends the watch. The wait for the answer is never canceled: once its waiting
// receive is canceled, this Boost's channel refuses a send until the next receive, and the
// answer would be lost.
struct AnswerEndsTheWatch {
    asio::cancellation_type_t operator()(const std::exception_ptr&, bool) const { return asio::cancellation_type::none; }
    asio::cancellation_type_t operator()(const boost::system::error_code&, const KernelResponse&) const {
        return asio::cancellation_type::terminal;
    }
};

// Reads until the client closes the connection (or it fails), then cancels its job. True when the
// client went before the job answered.
asio::awaitable<bool> watch_for_hang_up(ByteStream& stream, ggml_runtime::JobCancelToken cancel, JobWorkers& jobs,
                                        const Answer& answer) {
    std::array<char, 512> sink;
    for (;;) {
        auto [error, bytes] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        (void)bytes;
        if (error == asio::error::operation_aborted) co_return false;  // the answer came first
        if (error) {
            ggml_runtime::request_cancel(cancel);
            jobs.withdraw_canceled();  // a job still waiting answers here and now
            co_return !answer.given;
        }
    }
}

}  // namespace

asio::awaitable<std::optional<KernelResponse>> await_deferred_reply(ByteStream& stream, DeferredWork work, JobWorkers& jobs) {
    const ggml_runtime::JobCancelToken cancel = work.cancel;
    auto executor = co_await asio::this_coro::executor;
    auto answer = std::make_shared<Answer>(executor);
    jobs.submit(std::move(work), [answer](KernelResponse reply) {
        answer->given = true;
        answer->channel.try_send(boost::system::error_code(), std::move(reply));  // room for the one answer
    });
    stream.next_layer().expires_never();  // a run takes as long as its audio needs
    auto [order, watch_failure, client_gone, receive_error, reply] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, watch_for_hang_up(stream, cancel, jobs, *answer), asio::deferred),
            answer->channel.async_receive(asio::deferred))
            .async_wait(AnswerEndsTheWatch{}, asio::use_awaitable);
    (void)order;
    (void)watch_failure;
    if (client_gone || receive_error) co_return std::nullopt;
    co_return std::move(reply);
}

}  // namespace vestral::kernel
