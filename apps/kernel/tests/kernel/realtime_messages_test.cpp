// The conversation's wait for a client message or the idle deadline, on one io context whose
// order of completions the timers fix.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

#include "realtime_messages.h"

namespace vestral::kernel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct WaitOutcome {
    std::optional<NextMessage> next;
    bool sent = false;
};

// The reader hands "hello" over when its own timer, `send_at` from now, has run out; the
// conversation waits with the idle deadline `idle_at` from now. Timers already past complete in
// the order of their deadlines, in one turn.
WaitOutcome wait_for_message(std::chrono::milliseconds send_at, std::chrono::milliseconds idle_at, bool close_instead = false) {
    asio::io_context io;
    MessageChannel messages(io);
    asio::steady_timer reader(io), idle(io);
    const auto now = asio::steady_timer::clock_type::now();
    reader.expires_at(now + send_at);
    idle.expires_at(now + idle_at);
    WaitOutcome out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto [stopped] = co_await reader.async_wait(asio::as_tuple(asio::use_awaitable));
        if (stopped) co_return;
        if (close_instead) {
            messages.close();
            co_return;
        }
        // Named: g++ 12 destroys a temporary that lives across a co_await twice.
        ClientMessage hello{ClientMessage::Kind::Text, "hello"};
        auto [error] = co_await messages.async_send({}, std::move(hello), asio::as_tuple(asio::use_awaitable));
        out.sent = !error;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        out.next = co_await next_message_or_idle(messages, idle);
        reader.cancel();  // a reader yet to send sends nothing
    }, asio::detached);
    io.run();
    return out;
}

TEST(RealtimeMessages, AMessageHandedOverAsTheDeadlinePassesIsKept) {
    // The reader's timer runs out just before the idle one: its send meets the waiting receive,
    // and the idle completion comes before the receive's in the same turn.
    const WaitOutcome out = wait_for_message(-20ms, -10ms);
    ASSERT_TRUE(out.next);
    EXPECT_TRUE(out.sent);
    ASSERT_EQ(out.next->kind, NextMessage::Kind::Message);
    EXPECT_EQ(out.next->message.bytes, "hello");
}

TEST(RealtimeMessages, TheDeadlineWithoutAMessageIsIdleAndAClosedChannelIsClosed) {
    const WaitOutcome idle = wait_for_message(1h, -10ms);
    ASSERT_TRUE(idle.next);
    EXPECT_EQ(idle.next->kind, NextMessage::Kind::Idle);
    EXPECT_FALSE(idle.sent);

    const WaitOutcome early = wait_for_message(-10ms, 1h);
    ASSERT_TRUE(early.next);
    EXPECT_EQ(early.next->kind, NextMessage::Kind::Message);

    const WaitOutcome closed = wait_for_message(-10ms, 1h, true);
    ASSERT_TRUE(closed.next);
    EXPECT_EQ(closed.next->kind, NextMessage::Kind::Closed);
}

}  // namespace
}  // namespace vestral::kernel
