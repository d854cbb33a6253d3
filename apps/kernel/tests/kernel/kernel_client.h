#pragma once
// A raw HTTP/1.1 client for the kernel tests: the request is written byte for byte, so tests
// control Host, Origin and Authorization exactly.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::kernel::testing {

struct RawReply {
    unsigned status = 0;
    std::string head;
    std::string body;
    std::string peer_fingerprint;  // TLS only
    bool write_failed = false;     // send_raw: the server stopped taking the request's bytes
};

struct RawRequest {
    std::string method = "GET";
    std::string path = "/health";
    std::optional<std::string> host;  // default: 127.0.0.1:<port>
    std::optional<std::string> origin;
    std::optional<std::string> authorization;
    std::string body;
};

RawReply send_plain(uint16_t port, const RawRequest& request);
RawReply send_tls(uint16_t port, const RawRequest& request);
// Reads the reply on `socket` until the server closes. Gives up once nothing arrives for `quiet`.
RawReply read_until_closed(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds quiet);
// Writes `text` byte for byte, then reads until the server closes. Gives up (status 0) once
// nothing arrives for `quiet`, so a server still waiting for input cannot hang a test. With
// `hang_up`, its sending side is closed once written, as a client that goes away does.
RawReply send_raw(uint16_t port, std::string_view text, std::chrono::seconds quiet = std::chrono::seconds(10), bool hang_up = false);
// Writes `text` whole, then reads until the server closes, as most HTTP clients send an upload:
// a write the server cut short gives no reply (status 0). TLS when `tls`. A plain one's send
// buffer holds `send_buffer_bytes` when given, instead of growing with the upload.
RawReply send_uploading(uint16_t port, std::string_view text, bool tls = false, int send_buffer_bytes = 0);

}  // namespace vestral::kernel::testing
