#pragma once
// The realtime socket's WebSocket and the conversation's send of one reply to it, within a
// deadline of its own.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>

#include "byte_stream.h"
#include "realtime_connection.h"

namespace vestral::kernel {

// The socket never offers permessage-deflate; without it, no compression code is compiled.
using RealtimeWebSocket = boost::beast::websocket::stream<ByteStream, false>;

// Writes the reply's texts, one text frame each, then its close; false once the connection is
// over. A client that has not taken them within `limit` has its connection closed.
boost::asio::awaitable<bool> send_reply(RealtimeWebSocket& ws, const RealtimeReply& reply, std::chrono::steady_clock::duration limit);

}  // namespace vestral::kernel
