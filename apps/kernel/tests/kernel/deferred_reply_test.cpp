// The wait for a deferred reply on a real loopback connection: an answer ends the watch of a
// client that stays connected, and a client that half-closes just as its job answers is answered
// or closed, never left waiting.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "deferred_reply.h"

namespace vestral::kernel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A generous bound, so that a wait that never ends fails the test instead of hanging it.
constexpr auto kBound = std::chrono::seconds(10);

// An io context served by two threads, as the server's, with a loopback listener.
class Loopback {
public:
    Loopback() {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Loopback() {
        guard_.reset();
        io_.stop();
    }
    // A connected pair: the client's end, and the server's on a strand of its own.
    std::pair<tcp::socket, tcp::socket> connect() {
        tcp::socket client(io_);
        client.connect(acceptor_.local_endpoint());
        return {std::move(client), acceptor_.accept(asio::make_strand(io_))};
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
    std::vector<std::jthread> threads_;
};

// Runs the wait on the server's end; the future holds whether the client was answered.
std::future<std::optional<unsigned>> wait_on(boost::beast::tcp_stream& server, ByteStream& stream, DeferredWork work,
                                              JobWorkers& jobs) {
    auto ended = std::make_shared<std::promise<std::optional<unsigned>>>();
    auto future = ended->get_future();
    asio::co_spawn(
        server.get_executor(),
        [&stream, work = std::move(work), &jobs, ended]() mutable -> asio::awaitable<void> {
            auto reply = co_await await_deferred_reply(stream, std::move(work), jobs);
            ended->set_value(reply ? std::optional<unsigned>(reply->status) : std::nullopt);
        },
        asio::detached);
    return future;
}

TEST(DeferredReply, TheAnswerEndsTheWatchOfAClientThatStaysConnected) {
    Loopback loopback;
    JobWorkers jobs(1, 4);
    auto [client, accepted] = loopback.connect();
    boost::beast::tcp_stream server(std::move(accepted));
    ByteStream stream = ByteStream::plain(server);
    DeferredWork work{[] { return json_response(200, "{}"); }, ggml_runtime::new_job_cancel_token()};
    auto ended = wait_on(server, stream, std::move(work), jobs);
    ASSERT_EQ(ended.wait_for(kBound), std::future_status::ready) << "the watch of the client outlived the answer";
    EXPECT_EQ(ended.get(), std::optional<unsigned>(200));
}

// The job answers as soon as its cancel is requested, after a delay swept across the rounds, so
// that its answer lands at every step of the connection's handling of the hang-up.
TEST(DeferredReply, AClientThatHangsUpAsItsJobAnswersIsAnsweredOrClosed) {
    Loopback loopback;
    // After the io context, as in the server: joined first, so that a job still answering a
    // client that hung up does not post to an io context already gone.
    JobWorkers jobs(1, 4);
    for (int round = 0; round < 400; ++round) {
        const auto delay = std::chrono::microseconds(round % 50);
        auto [client, accepted] = loopback.connect();
        boost::beast::tcp_stream server(std::move(accepted));
        ByteStream stream = ByteStream::plain(server);
        auto cancel = ggml_runtime::new_job_cancel_token();
        DeferredWork work{[cancel, delay] {
                              for (const auto give_up = Clock::now() + kBound; !ggml_runtime::cancel_requested(cancel);) {
                                  if (Clock::now() > give_up) return error_response(500, "never canceled");
                              }
                              for (const auto end = Clock::now() + delay; Clock::now() < end;) {
                              }
                              return error_response(409, "canceled");
                          },
                          cancel};
        auto ended = wait_on(server, stream, std::move(work), jobs);
        client.shutdown(tcp::socket::shutdown_send);
        ASSERT_EQ(ended.wait_for(kBound), std::future_status::ready) << "round " << round << ": neither answered nor closed";
        const auto status = ended.get();
        if (status) {
            EXPECT_EQ(*status, 409u);
        }
    }
}

}  // namespace
}  // namespace vestral::kernel
