#pragma once
// A raw HTTP/1.1 client for the kernel tests: the request is written byte for byte, so tests
// control Host, Origin and Authorization exactly.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <optional>
#include <string>

namespace vestral::kernel::testing {

struct RawReply {
    unsigned status = 0;
    std::string head;
    std::string body;
    std::string peer_fingerprint;  // TLS only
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

}  // namespace vestral::kernel::testing
