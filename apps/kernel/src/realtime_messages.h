#pragma once
// The whole client messages the realtime socket's reader hands its conversation, and the
// conversation's wait for the next one or for the idle deadline.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace vestral::kernel {

struct ClientMessage {
    enum class Kind { Text, Binary, Oversized } kind = Kind::Text;
    std::string bytes;
};
using MessageChannel = boost::asio::experimental::channel<void(boost::system::error_code, ClientMessage)>;

struct NextMessage {
    enum class Kind { Message, Idle, Closed } kind;
    ClientMessage message;  // of a Message
};

// The next message, Idle when `idle` expires before one is handed over, Closed when the channel
// is. A message handed over in the same turn as the deadline is still returned, not dropped.
boost::asio::awaitable<NextMessage> next_message_or_idle(MessageChannel& messages, boost::asio::steady_timer& idle);

}  // namespace vestral::kernel
