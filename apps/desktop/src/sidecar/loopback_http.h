#pragma once
// The supervisor's small HTTP/1.1 exchange with the kernel's control endpoints: one request on
// a fresh TCP connection, then everything the peer sends until it closes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vestral::sidecar {

struct LoopbackHttpReply {
    uint16_t status = 0;
    std::string body;
};

// The largest reply taken; the kernel's control replies are a few KiB.
inline constexpr std::size_t kLoopbackReplyLimit = 4u << 20;

using LoopbackHeaders = std::vector<std::pair<std::string, std::string>>;

// The "ip:port" of a kernel URL: the URL without its http:// or https:// prefix.
std::string loopback_address(const std::string& url);

// `address` is "ip:port" (IPv6 in brackets), also sent as Host. The timeout bounds the whole
// exchange, the connect included. `label` names the call in error texts.
std::expected<LoopbackHttpReply, std::string> loopback_http_request(std::string_view address, std::string_view method,
                                                                    std::string_view path,
                                                                    const std::optional<std::string>& body,
                                                                    unsigned timeout_seconds, std::string_view label,
                                                                    const LoopbackHeaders& headers = {});

// The request exactly as written to the socket.
std::string loopback_request_text(std::string_view address, std::string_view method, std::string_view path,
                                  const std::optional<std::string>& body, const LoopbackHeaders& headers = {});

// Status and body of a raw reply, or the "unexpected ... probe response" error.
std::expected<LoopbackHttpReply, std::string> parse_loopback_reply(std::string_view raw, std::string_view label);

}  // namespace vestral::sidecar
