#pragma once
// The realtime route's transport: a request for `/v1/audio/realtime` that the guard admitted
// upgrades to a WebSocket (the handshake answers with Sec-WebSocket-Accept; framing, client
// masking, ping and pong and the close handshake are the WebSocket layer's, with the checks of
// ClientFrameHeads that it lacks). Each text or binary message goes to the connection's
// conversation on the work pool, and every reply text is sent as one text frame. A connection
// that sends no audio for the engine's idle limit has its session ended, however well it answers
// pings.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "byte_stream.h"
#include "http_exchange.h"
#include "live_engine.h"
#include "pairing_book.h"
#include "realtime_connection.h"
#include "realtime_resume.h"

namespace vestral::kernel {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

struct RealtimeSocketContext {
    const LiveEngine& engine;
    RealtimeResumeTable& resume;
    RunLog& runs;
    RealtimeLimits limits;
    boost::asio::thread_pool& work;  // session operations decode audio: off the network threads
    std::chrono::seconds idle_timeout{60};
    // Whether the credential that opened the socket still admits it, asked before each message
    // and each reply: a paired device removed meanwhile is served no further.
    std::function<bool()> still_admitted = [] { return true; };
    std::optional<std::string> device;  // the paired device whose token opened it
    // Where the device's session is filed as running work: its removal cancels the session's
    // decodes and ends the wait for its next message, so that the socket closes at once.
    std::shared_ptr<PairingBook> pairing;
};

// The refusal of an upgrade whose handshake cannot be accepted (no usable Sec-WebSocket-Key, another
// protocol version), in the kernel's error form; none for one that can.
std::optional<KernelResponse> upgrade_refusal(const UpgradeRequest& upgrade);

// Once its close frames are exchanged, the socket's stream is left open with its sending ended
// (ByteStream::sending_ended()), for the caller's lingering close; after any other end the
// caller closes it at once.
boost::asio::awaitable<void> serve_realtime_socket(ByteStream stream, UpgradeRequest upgrade, RealtimeSocketContext context);

}  // namespace vestral::kernel
