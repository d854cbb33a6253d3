/*
 * Writes HTTP requests as text to a loopback port, over plain TCP or TLS, and splits the bytes
 * that come back into status, head and body. Each sender opens a connection of its own and ends in
 * the same parsing step, where no bytes at all become status 0. The senders differ in how they
 * treat a failed write: it throws, is noted while the reply is still read, or discards the reply.
 */
#include "kernel_client.h"

#include <openssl/sha.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>

#include "common/text.h"

namespace vestral::kernel::testing {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Content-Length follows the body's real size, 0 included. "Connection: close" matters to
// round_trip, which takes the server's close as the reply's end.
std::string request_text(uint16_t port, const RawRequest& r) {
    std::string text = r.method + " " + r.path + " HTTP/1.1\r\n";
    text += "Host: " + r.host.value_or("127.0.0.1:" + std::to_string(port)) + "\r\n";
    if (r.origin) text += "Origin: " + *r.origin + "\r\n";
    if (r.authorization) text += "Authorization: " + *r.authorization + "\r\n";
    text += "Connection: close\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
    return text;
}

// For "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200. Without
// a blank line everything received is the head and the body stays empty.
RawReply parse(const std::string& raw) {
    RawReply reply;
    auto split = raw.find("\r\n\r\n");
    reply.head = raw.substr(0, split);
    if (split != std::string::npos) reply.body = raw.substr(split + 4);
    auto space = reply.head.find(' ');
    if (space != std::string::npos) reply.status = static_cast<unsigned>(std::stoul(reply.head.substr(space + 1, 3)));
    return reply;
}

template <class Stream>
std::string round_trip(Stream& stream, const std::string& text) {
    asio::write(stream, asio::buffer(text));
    std::string raw;
    boost::system::error_code ec;
    // The error is dropped because a finished reply also ends in one, end of file; bytes read
    // before it stay in `raw`.
    asio::read(stream, asio::dynamic_buffer(raw), ec);
    return raw;
}

// As most HTTP clients do: the body is written whole before the reply is read, and a failed
// write ends the request with no reply.
template <class Stream>
RawReply upload_then_read(asio::io_context& io, Stream& stream, tcp::socket& socket, std::string_view text) {
    std::string raw;
    boost::system::error_code write_error;
    // The read starts only in the write's completion handler, so a reply sent early waits until
    // the whole text is written.
    asio::async_write(stream, asio::buffer(text.data(), text.size()), [&](boost::system::error_code ec, std::size_t) {
        write_error = ec;
        if (ec) return;
        asio::async_read(stream, asio::dynamic_buffer(raw), [](boost::system::error_code, std::size_t) {});
    });
    // Returns once both operations end, or after 20 seconds. A write still stuck then leaves
    // `write_error` unset and `raw` empty: status 0 with write_failed false.
    io.run_for(std::chrono::seconds(20));
    boost::system::error_code ignored;
    socket.close(ignored);
    RawReply reply = write_error ? RawReply() : parse(raw);
    reply.write_failed = static_cast<bool>(write_error);
    return reply;
}

}  // namespace

RawReply send_plain(uint16_t port, const RawRequest& request) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return parse(round_trip(socket, request_text(port, request)));
}

RawReply read_until_closed(tcp::socket& socket, std::chrono::milliseconds quiet) {
    std::string raw;
    pollfd pfd{socket.native_handle(), POLLIN, 0};
    char chunk[4096];
    // Each chunk starts the wait anew, so `quiet` limits the gap between chunks, not the whole
    // reply.
    while (::poll(&pfd, 1, static_cast<int>(quiet.count())) == 1) {
        ssize_t n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        raw.append(chunk, static_cast<size_t>(n));
    }
    return parse(raw);
}

RawReply send_raw(uint16_t port, std::string_view text, std::chrono::seconds quiet, bool hang_up) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    boost::system::error_code ec;
    // The error is kept rather than thrown, so a reply sent before the server stopped reading is
    // still collected.
    asio::write(socket, asio::buffer(text.data(), text.size()), ec);
    boost::system::error_code ignored;
    if (hang_up) socket.shutdown(tcp::socket::shutdown_send, ignored);
    RawReply reply = read_until_closed(socket, quiet);
    reply.write_failed = static_cast<bool>(ec);
    return reply;
}

RawReply send_uploading(uint16_t port, std::string_view text, bool tls, int send_buffer_bytes) {
    asio::io_context io;
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
    if (!tls) {
        // Naming the protocol opens the socket at once, which lets the buffer size be set before
        // connecting.
        tcp::socket socket(io, server.protocol());
        if (send_buffer_bytes > 0) socket.set_option(asio::socket_base::send_buffer_size(send_buffer_bytes));
        socket.connect(server);
        return upload_then_read(io, socket, socket, text);
    }
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<tcp::socket> stream(io, ctx);
    stream.next_layer().connect(server);
    stream.handshake(asio::ssl::stream_base::client);
    return upload_then_read(io, stream, stream.next_layer(), text);
}

RawReply send_tls(uint16_t port, const RawRequest& request) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // The handshake accepts any certificate; the caller gets its fingerprint to compare instead.
    ctx.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<tcp::socket> stream(io, ctx);
    stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream.handshake(asio::ssl::stream_base::client);
    std::string fingerprint;
    // The certificate comes with a reference of its own, and i2d_X509 allocates `der` when given
    // null, so both are freed here. The fingerprint is the SHA-256 of the DER bytes.
    if (X509* cert = SSL_get1_peer_certificate(stream.native_handle())) {
        unsigned char* der = nullptr;
        int len = i2d_X509(cert, &der);
        std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
        SHA256(der, static_cast<size_t>(len), digest.data());
        OPENSSL_free(der);
        X509_free(cert);
        fingerprint = hex_lower(digest);
    }
    RawReply reply = parse(round_trip(stream, request_text(port, request)));
    reply.peer_fingerprint = fingerprint;
    return reply;
}

}  // namespace vestral::kernel::testing
