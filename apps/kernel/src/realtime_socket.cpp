#include "realtime_socket.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <functional>
#include <iostream>

#include "common/random_token.h"

namespace vestral::kernel {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

std::string fallback_session_id() {
    auto token = random_token_hex();
    return "rt_" + (token ? token->substr(0, 24) : std::string("session"));
}

// Runs one step of the conversation on the work pool; a step that throws ends the connection.
// Steps are named locals and no temporary lives across a co_await: the compiler destroys such
// temporaries of a coroutine twice.
asio::awaitable<RealtimeReply> on_work(asio::thread_pool& work, std::function<RealtimeReply()> step) {
    return asio::co_spawn(
        work,
        [step = std::move(step)]() -> asio::awaitable<RealtimeReply> {
            try {
                co_return step();
            } catch (const std::exception& e) {
                std::cerr << "vestral: realtime session failed: " << e.what() << std::endl;
                co_return RealtimeReply{{}, static_cast<uint16_t>(websocket::close_code::internal_error)};
            }
        },
        asio::use_awaitable);
}

template <class Next>
asio::awaitable<void> serve(websocket::stream<Next>& ws, UpgradeRequest upgrade, RealtimeSocketContext context) {
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = context.idle_timeout;
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { res.set(beast::http::field::server, "vestral"); }));
    // Message sizes are checked below, so that an oversized message is answered before the close.
    ws.read_message_max(0);
    auto [accept_error] = co_await ws.async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
    if (accept_error) co_return;

    RealtimeConnection connection(context.engine, context.resume, context.limits, fallback_session_id());
    // False once the connection is over.
    auto send = [&ws](const RealtimeReply& reply) -> asio::awaitable<bool> {
        ws.text(true);
        for (const std::string& text : reply.texts) {
            auto [error, written] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
            (void)written;
            if (error) co_return false;
        }
        if (!reply.close_code) co_return true;
        const websocket::close_reason reason(*reply.close_code);
        co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
        co_return false;
    };
    RealtimeReply reply = connection.open();
    if (!co_await send(reply)) co_return;

    const std::size_t max = context.limits.max_message_bytes;
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        bool oversized = false;
        do {
            const std::size_t room = max + 1 - buffer.size();
            auto [error, got] = co_await ws.async_read_some(buffer, room, asio::as_tuple(asio::use_awaitable));
            (void)got;
            if (error) co_return;  // the client closed or the connection failed: the session goes with it
            oversized = buffer.size() > max;
        } while (!oversized && !ws.is_message_done());

        std::function<RealtimeReply()> step;
        if (oversized) {
            step = [&connection] { return connection.oversized_message(); };
        } else if (ws.got_text()) {
            step = [&connection, text = beast::buffers_to_string(buffer.data())] { return connection.text_message(text); };
        } else {
            std::vector<uint8_t> bytes(buffer.size());
            asio::buffer_copy(asio::buffer(bytes), buffer.data());
            step = [&connection, bytes = std::move(bytes)] { return connection.binary_message(bytes); };
        }
        reply = co_await on_work(context.work, std::move(step));
        if (!co_await send(reply)) co_return;
    }
}

}  // namespace

asio::awaitable<void> serve_realtime_socket(beast::tcp_stream stream, UpgradeRequest upgrade, RealtimeSocketContext context) {
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    co_await serve(ws, std::move(upgrade), context);
}

asio::awaitable<void> serve_realtime_socket(beast::ssl_stream<beast::tcp_stream> stream, UpgradeRequest upgrade,
                                            RealtimeSocketContext context) {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(stream));
    co_await serve(ws, std::move(upgrade), context);
}

}  // namespace vestral::kernel
