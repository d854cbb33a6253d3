#include "realtime_socket.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <poll.h>

#include <functional>
#include <memory>

#include "common/base64.h"
#include "common/log_redaction.h"
#include "common/random_token.h"
#include "ggml_runtime/job_cancel.h"
#include "realtime_frame_heads.h"
#include "realtime_messages.h"
#include "realtime_replies.h"

namespace vestral::kernel {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string fallback_session_id() {
    auto token = random_token_hex();
    return "rt_" + (token ? token->substr(0, 24) : std::string("session"));
}

// Runs one step of the conversation on the work pool under the connection's cancel token; a step
// that throws ends the session with `failed`'s error, or the connection alone when that throws
// too. Steps are named locals and no temporary lives across a co_await: the compiler destroys
// such temporaries of a coroutine twice.
asio::awaitable<RealtimeReply> on_work(asio::thread_pool& work, ggml_runtime::JobCancelToken cancel, std::function<RealtimeReply()> step,
                                       std::function<RealtimeReply()> failed) {
    return asio::co_spawn(
        work,
        [cancel = std::move(cancel), step = std::move(step), failed = std::move(failed)]() -> asio::awaitable<RealtimeReply> {
            try {
                const ggml_runtime::JobCancelTokenGuard canceled_with(cancel);
                co_return step();
            } catch (const std::exception& e) {
                log_redaction::write_log_line(std::string("vestral: realtime session failed: ") + e.what());
            }
            try {
                co_return failed();
            } catch (const std::exception&) {
                co_return RealtimeReply{{}, kCloseInternalError};
            }
        },
        asio::use_awaitable);
}

// How often a reader that waits to hand a message over looks whether the client is still there.
constexpr std::chrono::milliseconds kHangUpCheck{200};

// Whether the client ended its side of the connection, or the connection failed. Bytes it left
// unread do not hide it, as they would from a read.
bool client_hung_up(RealtimeWebSocket& ws) {
    pollfd probe{beast::get_lowest_layer(ws).socket().native_handle(), POLLRDHUP, 0};
    return ::poll(&probe, 1, 0) == 1 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Ends when the client hangs up; a cancel ends it sooner.
asio::awaitable<void> wait_for_hang_up(RealtimeWebSocket& ws) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
        tick.expires_after(kHangUpCheck);
        auto [error] = co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error || client_hung_up(ws)) co_return;
    }
}

// Reads whole messages until the connection ends, each handed over before the next is read. A
// client that goes away meanwhile, even while a step runs on an earlier message, calls `gone`.
asio::awaitable<void> read_messages(RealtimeWebSocket& ws, std::size_t max, MessageChannel& messages, const std::function<void()>& gone) {
    namespace x = asio::experimental;
    const auto executor = co_await asio::this_coro::executor;
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        bool oversized = false;
        do {
            const std::size_t room = max + 1 - buffer.size();
            auto [error, got] = co_await ws.async_read_some(buffer, room, asio::as_tuple(asio::use_awaitable));
            (void)got;
            if (error) {  // the client closed or the connection failed: the session goes with it
                gone();
                co_return;
            }
            oversized = buffer.size() > max;
        } while (!oversized && !ws.is_message_done());
        using Kind = ClientMessage::Kind;
        ClientMessage message{oversized ? Kind::Oversized : ws.got_text() ? Kind::Text : Kind::Binary,
                              oversized ? std::string() : beast::buffers_to_string(buffer.data())};
        auto handing = x::make_parallel_group(messages.async_send(boost::system::error_code(), std::move(message), asio::deferred),
                                              asio::co_spawn(executor, wait_for_hang_up(ws), asio::deferred))
                           .async_wait(x::wait_for_one(), asio::use_awaitable);
        auto [order, error, watch_failure] = co_await std::move(handing);
        (void)watch_failure;
        if (order[0] == 1) {
            gone();
            co_return;
        }
        if (error) co_return;  // the conversation is over
    }
}

// What a client may still send once the kernel has sent its close, beside the rest of a message at
// the limit: the frames in flight then. A client that floods past it has its connection dropped,
// not read until the close handshake times out.
constexpr std::size_t kInFlightAfterClose = 1 << 20;

asio::awaitable<void> serve(RealtimeWebSocket& ws, UpgradeRequest upgrade, RealtimeSocketContext context, ClientFrameHeads& frames) {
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

    RealtimeConnection connection(context.engine, context.resume, context.runs, context.limits, fallback_session_id(), context.device);
    // Pings keep a quiet client connected; a session that takes no audio for the idle limit is
    // ended, so that it does not hold the model for as long as the client answers them or sends
    // frames it refuses. A client that takes no replies for as long is dropped.
    const std::chrono::seconds idle_limit = context.engine.audio_idle_timeout();
    const auto executor = co_await asio::this_coro::executor;
    MessageChannel messages(executor);
    // A client that goes away, or closes, cancels what its steps decode and is sent nothing more:
    // no one would read it, and a write after its close waits for the end of the closing handshake.
    const ggml_runtime::JobCancelToken cancel = ggml_runtime::new_job_cancel_token();
    bool client_left = false;
    // Set once a close frame is sent or taken: the WebSocket layer finishes the exchange and
    // ends this side's sending, leaving the connection to the lingering close that follows.
    bool closing = false;
    const std::function<void()> client_gone = [&messages, &client_left, cancel] {
        client_left = true;
        ggml_runtime::request_cancel(cancel);
        messages.close();
    };
    // The client's close ends the conversation at once: the WebSocket layer finishes the closing
    // handshake before the reader hears of it.
    ws.control_callback([&client_gone, &closing](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::close) return;
        closing = true;
        client_gone();
    });
    // A paired device's removal, from any thread, cancels what its steps decode and ends the
    // conversation's wait through the idle timer; the conversation then finds it removed.
    const auto idle = std::make_shared<asio::steady_timer>(executor);
    std::optional<PairingBook::RunningWork> filed;
    if (context.pairing && context.device) {
        filed.emplace(*context.pairing, *context.device, [cancel, executor, wake = std::weak_ptr(idle)] {
            ggml_runtime::request_cancel(cancel);
            asio::post(executor, [wake] {
                if (auto timer = wake.lock()) timer->cancel();
            });
        });
    }
    auto converse = [&]() -> asio::awaitable<void> {
        auto last_audio = std::chrono::steady_clock::now();
        for (RealtimeReply reply = connection.open();;) {
            // A device removed meanwhile is sent nothing more, what its session decoded neither.
            if (!context.still_admitted()) reply = RealtimeReply{{}, static_cast<uint16_t>(websocket::close_code::policy_error)};
            if (reply.close_code) {
                frames.kernel_closes();
                closing = true;
            }
            if (client_left || !co_await send_reply(ws, reply, idle_limit)) break;
            idle->expires_at(last_audio + idle_limit);
            // A removal after this check cancels the wait (its cancel runs on this strand once the
            // wait has begun); one before it is seen here.
            if (!context.still_admitted()) continue;
            NextMessage next = co_await next_message_or_idle(messages, *idle);
            std::function<RealtimeReply()> step;
            const auto received = std::chrono::steady_clock::now();
            if (next.kind == NextMessage::Kind::Closed) break;
            if (!context.still_admitted()) continue;  // a removal ended the wait: the loop closes at its top
            if (next.kind == NextMessage::Kind::Idle) {
                step = [&connection, idle_limit] { return connection.audio_idle(idle_limit); };
            } else {
                ClientMessage& message = next.message;
                if (message.kind == ClientMessage::Kind::Oversized) {
                    step = [&connection] { return connection.oversized_message(); };
                } else if (message.kind == ClientMessage::Kind::Text) {
                    step = [&connection, text = std::move(message.bytes)] { return connection.text_message(text); };
                } else {
                    step = [&connection, bytes = std::move(message.bytes)] {
                        return connection.binary_message(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
                    };
                }
            }
            std::function<RealtimeReply()> failed = [&connection] { return connection.internal_failure(); };
            reply = co_await on_work(context.work, cancel, std::move(step), std::move(failed));
            if (reply.took_audio) last_audio = received;
        }
        // The session goes with the client, whatever the transport still has to finish.
        connection.hang_up();
        // The reader may wait on a socket the conversation gave up, or to hand over a message it
        // read: it ends with the conversation. Closing alone leaves a waiting sender waiting. The
        // socket is closed, not only canceled, unless the WebSocket layer is closing it in order:
        // its reads end with the close exchange.
        messages.cancel();
        messages.close();
        if (!closing) beast::get_lowest_layer(ws).close();
    };
    auto reading = read_messages(ws, context.limits.max_message_bytes, messages, client_gone);
    auto conversing = converse();
    auto both = std::move(reading) && std::move(conversing);
    co_await std::move(both);
    ws.control_callback();
}

}  // namespace

asio::awaitable<NextMessage> next_message_or_idle(MessageChannel& messages, asio::steady_timer& idle) {
    namespace x = asio::experimental;
    auto group = x::make_parallel_group(messages.async_receive(asio::deferred), idle.async_wait(asio::deferred));
    auto first = group.async_wait(x::wait_for_one(), asio::use_awaitable);
    auto [order, received, message, waited] = co_await std::move(first);
    (void)waited;
    // The receive may have taken a message before the timer's completion cancelled it.
    if (!received) co_return NextMessage{NextMessage::Kind::Message, std::move(message)};
    co_return NextMessage{order[0] == 1 ? NextMessage::Kind::Idle : NextMessage::Kind::Closed, {}};
}

asio::awaitable<bool> send_reply(RealtimeWebSocket& ws, const RealtimeReply& reply, std::chrono::steady_clock::duration limit) {
    // A timer of the send's own: the TCP stream's expiry would also bind a read the reader starts
    // meanwhile, and outlive the send on it. Its expiry in the turn the send ends closes nothing.
    auto sending = std::make_shared<bool>(true);
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    deadline.async_wait([&tcp = beast::get_lowest_layer(ws), sending](const boost::system::error_code& error) {
        if (!error && *sending) tcp.close();
    });
    ws.text(true);
    bool open = true;
    for (const std::string& text : reply.texts) {
        auto [error, written] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (error) {
            open = false;
            break;
        }
    }
    if (open && reply.close_code) {
        const websocket::close_reason reason(*reply.close_code);
        co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
        open = false;
    }
    *sending = false;
    co_return open;
}

// Refused here rather than by the WebSocket layer, whose reply is plain text on a connection it
// closes without saying so.
std::optional<KernelResponse> upgrade_refusal(const UpgradeRequest& upgrade) {
    // The base64 form of a 16-byte nonce: the handshake takes no longer key.
    constexpr std::size_t kMaxKeySize = 24;
    const auto key = upgrade.find(beast::http::field::sec_websocket_key);
    if (key == upgrade.end() || key->value().size() > kMaxKeySize) {
        return error_response(400, "the WebSocket upgrade needs a Sec-WebSocket-Key of at most 24 characters");
    }
    // The WebSocket layer would answer any key, an empty one too.
    constexpr std::size_t kNonceBytes = 16;
    if (auto nonce = base64_decode(key->value()); !nonce || nonce->size() != kNonceBytes) {
        return error_response(400, "the WebSocket upgrade's Sec-WebSocket-Key must be the base64 form of a 16-byte nonce");
    }
    if (upgrade[beast::http::field::sec_websocket_version] != "13") {
        KernelResponse reply = error_response(426, "the WebSocket upgrade must ask for version 13");
        reply.headers.emplace_back("Sec-WebSocket-Version", "13");
        return reply;
    }
    return std::nullopt;
}

asio::awaitable<void> serve_realtime_socket(ByteStream stream, UpgradeRequest upgrade, RealtimeSocketContext context) {
    auto frames = std::make_shared<ClientFrameHeads>(context.limits.max_message_bytes + kInFlightAfterClose,
                                                     context.limits.max_pongs_per_message);
    RealtimeWebSocket ws(stream.with_read_check([frames](std::span<char> bytes) { return frames->read(bytes); }));
    co_await serve(ws, std::move(upgrade), context, *frames);
}

}  // namespace vestral::kernel
