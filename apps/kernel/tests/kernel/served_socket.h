#pragma once
// One realtime socket on a loopback port, served on a thread of its own with a test's engine.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "curl_exchange.h"
#include "json/reader.h"
#include "live_events.h"
#include "realtime_socket.h"
#include "websocket_client.h"

namespace vestral::kernel::testing {

class ServedSocket {
public:
    // `adjust` changes the socket's context before it is served: its credential, for one.
    explicit ServedSocket(const LiveEngine& engine, std::function<void(RealtimeSocketContext&)> adjust = {})
        : engine_(engine), adjust_(std::move(adjust)) {
        boost::asio::co_spawn(io_, serve_one(), [this](std::exception_ptr) { serving_.set_value(); });
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ServedSocket() {
        // The connection's steps run on the work pool: they end before the io context does.
        (void)served_.wait_for(std::chrono::seconds(30));
        io_.stop();
        thread_.join();
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Whether the connection's service, its steps among it, comes to an end within `limit`.
    bool ended(std::chrono::seconds limit) const { return served_.wait_for(limit) == std::future_status::ready; }

private:
    boost::asio::awaitable<void> serve_one() {
        namespace beast = boost::beast;
        beast::tcp_stream stream(co_await acceptor_.async_accept(boost::asio::use_awaitable));
        beast::flat_buffer buffer;
        UpgradeRequest upgrade;
        co_await beast::http::async_read(stream, buffer, upgrade, boost::asio::use_awaitable);
        RealtimeSocketContext context{engine_, resume_, runs_, {}, work_};
        if (adjust_) adjust_(context);
        co_await serve_realtime_socket(ByteStream::plain(stream), std::move(upgrade), std::move(context));
    }

    const LiveEngine& engine_;
    std::function<void(RealtimeSocketContext&)> adjust_;
    RealtimeResumeTable resume_;
    RunLog runs_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::address_v4::loopback(), 0}};
    // After the io context, so joined before it goes: a step that ends hands its result back to it.
    boost::asio::thread_pool work_{1};
    std::promise<void> serving_;
    std::shared_future<void> served_ = serving_.get_future().share();
    std::thread thread_;
};

// The event's type; empty for anything but an event.
inline std::string event_type(const RawWebSocket::Frame& frame) {
    auto event = json::parse(frame.payload);
    return frame.opcode == kTextFrame && event ? text_at(*event, "type") : std::string();
}

// Past the capabilities, a live session named `name` started on `ws`: read up to its audio input.
inline ::testing::AssertionResult live_session_started(RawWebSocket& ws, const std::string& name) {
    if (event_type(ws.read_frame()) != "session.capabilities") return ::testing::AssertionFailure() << "no capabilities event";
    if (!ws.send_text(kLiveConfigure) || !ws.send_text(live_session_start("tiny", name))) {
        return ::testing::AssertionFailure() << "the session's start was not sent";
    }
    for (std::string type; type != "audio.input.started";) {
        type = event_type(ws.read_frame());
        if (type.empty()) return ::testing::AssertionFailure() << "the session did not start";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace vestral::kernel::testing
