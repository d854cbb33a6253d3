// The conversation's send of a reply within its deadline, on one io context whose order of
// completions is the order the operations are started in: the deadline drops a client that takes
// nothing, and binds no read of the client's messages.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "realtime_replies.h"

namespace vestral::kernel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server's realtime WebSocket and a client's, connected and past the handshake.
struct SocketPair {
    SocketPair() {
        tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        client.next_layer().connect(acceptor.local_endpoint());
        server_tcp.emplace(acceptor.accept());
        server.emplace(ByteStream::plain(*server_tcp));
        server->async_accept([](beast::error_code error) { ASSERT_FALSE(error) << error.message(); });
        client.async_handshake("127.0.0.1", "/v1/audio/realtime", [](beast::error_code error) { ASSERT_FALSE(error) << error.message(); });
        io.run();
        io.restart();
    }

    asio::io_context io;
    websocket::stream<tcp::socket> client{io};
    std::optional<beast::tcp_stream> server_tcp;
    std::optional<RealtimeWebSocket> server;
};

struct ReadOutcome {
    beast::error_code error;
    std::string text;
};

TEST(RealtimeReplies, AReadStartedWhileAReplyIsWrittenOutlivesTheDeadline) {
    SocketPair pair;
    std::optional<bool> open;
    std::optional<ReadOutcome> read;
    const RealtimeReply reply{{"one"}, std::nullopt, false};
    // The send starts first and arms its deadline; the reader's read starts while its write is
    // under way and waits for a message that comes well after that deadline.
    asio::co_spawn(pair.io, send_reply(*pair.server, reply, 100ms), [&](std::exception_ptr, bool sent) { open = sent; });
    asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        auto [error, bytes] = co_await pair.server->async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)bytes;
        read = ReadOutcome{error, beast::buffers_to_string(buffer.data())};
    }, asio::detached);
    asio::co_spawn(pair.io, [&]() -> asio::awaitable<void> {
        beast::flat_buffer buffer;
        auto [read_error, bytes] = co_await pair.client.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)bytes;
        EXPECT_FALSE(read_error) << read_error.message();
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), "one");
        asio::steady_timer later(pair.io, 400ms);
        co_await later.async_wait(asio::as_tuple(asio::use_awaitable));
        const std::string two = "two";
        auto [write_error, written] = co_await pair.client.async_write(asio::buffer(two), asio::as_tuple(asio::use_awaitable));
        (void)written;
        EXPECT_FALSE(write_error) << write_error.message();
    }, asio::detached);
    pair.io.run_for(10s);

    ASSERT_TRUE(open.has_value());
    EXPECT_TRUE(*open);
    ASSERT_TRUE(read.has_value()) << "the reader's read never ended";
    EXPECT_FALSE(read->error) << read->error.message();
    EXPECT_EQ(read->text, "two");
}

TEST(RealtimeReplies, ADeadlinePassingInTheTurnTheSendEndsClosesNothing) {
    SocketPair pair;
    std::optional<bool> open;
    const RealtimeReply reply{{"one"}, std::nullopt, false};
    asio::post(pair.io, [&] {
        // Started here, the write's completion is queued at once; the deadline passes before it
        // is handled, so the timer's completion comes right after it, in the same turn.
        asio::co_spawn(pair.io, send_reply(*pair.server, reply, 1ms), [&](std::exception_ptr, bool sent) { open = sent; });
        std::this_thread::sleep_for(20ms);
    });
    pair.io.run_for(10s);

    ASSERT_TRUE(open.has_value());
    EXPECT_TRUE(*open);
    EXPECT_TRUE(pair.server_tcp->socket().is_open()) << "the deadline closed the connection after the send";
    beast::flat_buffer buffer;
    pair.client.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "one");
}

TEST(RealtimeReplies, AClientThatTakesNothingIsDroppedAtTheDeadline) {
    SocketPair pair;
    // Far more than the loopback's socket buffers hold: the writes wait on the client.
    const RealtimeReply reply{std::vector<std::string>(32, std::string(1u << 20, 'x')), std::nullopt, false};
    std::optional<bool> open;
    const auto started = Clock::now();
    Clock::time_point ended;
    asio::co_spawn(pair.io, send_reply(*pair.server, reply, 200ms), [&](std::exception_ptr, bool sent) {
        open = sent;
        ended = Clock::now();
    });
    pair.io.run_for(10s);

    ASSERT_TRUE(open.has_value()) << "the send outlived its deadline";
    EXPECT_FALSE(*open);
    EXPECT_GE(ended - started, 200ms);
    EXPECT_LT(ended - started, 5s);
}

}  // namespace
}  // namespace vestral::kernel
