#include "http_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <pthread.h>

#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "router.h"
#include "transcription_routes.h"

namespace vestral::kernel {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);
constexpr uint64_t kBodyLimit = 8ull * 1024 * 1024;
// The read buffer holds only bytes not yet parsed (the head, chunk lines): a chunk line or
// trailer that never ends stops here instead of growing it without bound.
constexpr size_t kReadBufferLimit = 1024 * 1024;

std::optional<std::string> header(const http::request<http::string_body>& req, http::field field) {
    auto it = req.find(field);
    if (it == req.end()) return std::nullopt;
    return std::string(it->value());
}

// Everything but the body, which is read only once the guard admits the head.
KernelRequest request_head(const http::request<http::string_body>& req) {
    KernelRequest out;
    out.method = std::string(req.method_string());
    std::string target(req.target());
    if (auto q = target.find('?'); q != std::string::npos) {
        out.query = target.substr(q + 1);
        target.resize(q);
    }
    out.path = std::move(target);
    out.host = header(req, http::field::host);
    out.origin = header(req, http::field::origin);
    out.authorization = header(req, http::field::authorization);
    for (const auto& field : req) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    return out;
}

http::response<http::string_body> to_http_response(KernelResponse&& response, unsigned version) {
    http::response<http::string_body> res{static_cast<http::status>(response.status), version};
    res.set(http::field::server, "vestral");
    res.set(http::field::content_type, response.content_type);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(false);
    for (auto& [name, value] : response.headers) res.set(name, value);
    res.body() = std::move(response.body);
    res.prepare_payload();
    return res;
}

}  // namespace

struct HttpServer::Impl {
    const KernelState& state;
    RequestGuard guard;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<ssl::context> tls;

    Impl(const KernelState& s, RequestGuard g) : state(s), guard(std::move(g)) {}

    KernelResponse answer(const KernelRequest& request) {
        try {
            return route_request(state, request);
        } catch (const std::exception& e) {
            std::cerr << "vestral: request " << request.method << ' ' << request.path << " failed: " << e.what()
                      << std::endl;
            return error_response(500, "internal error");
        }
    }

    template <class Stream>
    asio::awaitable<void> exchange(Stream& stream) {
        beast::flat_buffer buffer(kReadBufferLimit);
        http::request_parser<http::string_body> parser;
        // The parser weighs a declared length against the limit while it reads the head, before
        // the target is known: the largest limit there, the target's own once the head is read.
        parser.body_limit(kMediaUploadBodyLimit);
        auto [header_error, header_bytes] =
            co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)header_bytes;
        if (header_error == http::error::body_limit) {
            co_await reply_to(stream, error_response(413, "request body is too large"), 11);
            co_return;
        }
        if (header_error) co_return;
        // Refused requests are answered from their head: a foreign page or an unauthorised
        // client never gets its body held in memory.
        KernelRequest request = request_head(parser.get());
        const unsigned version = parser.get().version();
        const uint64_t limit = is_media_upload_target(parser.get().target()) ? kMediaUploadBodyLimit : kBodyLimit;
        KernelResponse reply;
        if (auto refusal = guard.check(request)) {
            reply = std::move(*refusal);
        } else if (parser.content_length().value_or(0) > limit) {
            reply = error_response(413, "request body is too large");
        } else {
            parser.body_limit(limit);
            auto [read_error, bytes] =
                co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            (void)bytes;
            if (read_error == http::error::body_limit) {
                reply = error_response(413, "request body is too large");
            } else if (read_error) {
                co_return;
            } else {
                request.body = std::move(parser.get().body());
                reply = answer(request);
            }
        }
        co_await reply_to(stream, std::move(reply), version);
    }

    template <class Stream>
    asio::awaitable<void> reply_to(Stream& stream, KernelResponse reply, unsigned version) {
        auto res = to_http_response(std::move(reply), version);
        co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<void> plain_session(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        stream.expires_after(kRequestTimeout);
        co_await exchange(stream);
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    }

    asio::awaitable<void> tls_session(tcp::socket socket) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
        beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
        auto [handshake_error] =
            co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (handshake_error) co_return;
        co_await exchange(stream);
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) {
                // Out of descriptors the pending connection stays queued and accept fails again at
                // once: pause instead of spinning until connections close.
                asio::steady_timer pause(io, kAcceptRetryPause);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            if (tls) {
                asio::co_spawn(io, tls_session(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(io, plain_session(std::move(socket)), asio::detached);
            }
        }
    }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(const KernelState& state, RequestGuard guard,
                                                                          std::optional<TlsIdentity> tls) {
    auto impl = std::make_unique<Impl>(state, std::move(guard));
    boost::system::error_code ec;
    auto address = asio::ip::make_address(state.options.address, ec);
    if (ec) return std::unexpected("invalid listen address " + state.options.address + ": " + ec.message());
    tcp::endpoint endpoint(address, state.options.port);
    auto fail = [&](std::string_view step) {
        return std::unexpected(std::string(step) + " " + state.options.address + ":" +
                               std::to_string(state.options.port) + " failed: " + ec.message());
    };
    if (impl->acceptor.open(endpoint.protocol(), ec); ec) return fail("opening");
    // Only the given address: no dual-stack wildcard.
    if (address.is_v6()) {
        if (impl->acceptor.set_option(asio::ip::v6_only(true), ec); ec) return fail("configuring");
    }
    if (impl->acceptor.bind(endpoint, ec); ec) return fail("binding");
    if (impl->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listening on");
    if (tls) {
        impl->tls.emplace(ssl::context::tls_server);
        impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                               ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        impl->tls->use_certificate_chain(asio::buffer(tls->certificate_pem), ec);
        if (ec) return std::unexpected("TLS certificate was refused: " + ec.message());
        impl->tls->use_private_key(asio::buffer(tls->private_key_pem), ssl::context::pem, ec);
        if (ec) return std::unexpected("TLS key was refused: " + ec.message());
    }
    asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

uint16_t HttpServer::port() const {
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::run(unsigned threads) {
    std::vector<std::jthread> workers;
    for (unsigned i = 1; i < threads; ++i) {
        workers.emplace_back([this] {
            pthread_setname_np(pthread_self(), "vestral-http");
            impl_->io.run();
        });
    }
    impl_->io.run();
}

void HttpServer::stop() { impl_->io.stop(); }

}  // namespace vestral::kernel
