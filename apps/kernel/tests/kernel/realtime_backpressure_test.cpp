// Audio sent faster than the session decodes it: the socket is read one message ahead of the
// conversation, so what the kernel holds of a client's audio stays bounded and the client's
// sends stall instead.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "curl_exchange.h"
#include "json/reader.h"
#include "live_events.h"
#include "realtime_socket.h"
#include "scripted_live_engine.h"
#include "websocket_client.h"

namespace vestral::kernel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace vestral::kernel::testing;

// One realtime socket on a loopback port, served on a thread of its own with the scripted engine.
class ServedSocket {
public:
    explicit ServedSocket(const LiveEngine& engine) : engine_(engine) {
        asio::co_spawn(io_, serve_one(), [this](std::exception_ptr) { served_.set_value(); });
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ServedSocket() {
        // The connection's steps run on the work pool: they end before the io context does.
        (void)served_.get_future().wait_for(std::chrono::seconds(30));
        io_.stop();
        thread_.join();
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> serve_one() {
        beast::tcp_stream stream(co_await acceptor_.async_accept(asio::use_awaitable));
        beast::flat_buffer buffer;
        UpgradeRequest upgrade;
        co_await beast::http::async_read(stream, buffer, upgrade, asio::use_awaitable);
        co_await serve_realtime_socket(ByteStream::plain(stream), std::move(upgrade), {engine_, resume_, runs_, {}, work_});
    }

    const LiveEngine& engine_;
    RealtimeResumeTable resume_;
    RunLog runs_;
    asio::thread_pool work_{1};
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
    std::promise<void> served_;
    std::thread thread_;
};

// The event's type; empty for anything but an event.
std::string event_type(const RawWebSocket::Frame& frame) {
    auto event = json::parse(frame.payload);
    return frame.opcode == kTextFrame && event ? text_at(*event, "type") : std::string();
}

TEST(RealtimeBackpressure, AudioFasterThanItsDecodesStallsTheClientNotTheKernelsMemory) {
    ScriptedEngine engine;
    ServedSocket served(engine);
    RawWebSocket ws(served.port(), {.send_timeout = std::chrono::seconds(2)});
    ASSERT_EQ(ws.status(), 101u) << ws.head();
    ASSERT_EQ(event_type(ws.read_frame()), "session.capabilities");
    ASSERT_TRUE(ws.send_text(kLiveConfigure) && ws.send_text(live_session_start("tiny", "flooded")));
    for (std::string type; type != "audio.input.started";) {
        type = event_type(ws.read_frame());
        ASSERT_NE(type, "") << "the session did not start";
    }

    // The first decode waits: the kernel takes one more message, then no bytes past what the
    // sockets' buffers hold.
    engine.gate->shut();
    const std::string frame(640, '\x10');
    constexpr std::size_t kFloodBytes = 64u << 20;
    std::size_t sent = 0;
    while (sent < kFloodBytes && ws.send_binary(frame)) sent += frame.size() + 8;
    EXPECT_LT(sent, kFloodBytes) << "the kernel read audio while it decoded none";

    // Once the decodes go on, the frames it took are decoded, none of them refused.
    engine.gate->open();
    for (std::string type; type != "transcript.partial";) {
        RawWebSocket::Frame event = ws.read_frame();
        type = event_type(event);
        ASSERT_NE(type, "") << "no transcript came";
        ASSERT_NE(type, "error") << event.payload;
    }
    ws.reset();
}

}  // namespace
}  // namespace vestral::kernel
