#pragma once
// The application's TLS client for the server-mode kernel: one request per connection, and the
// server certificate must be the one the application made (its fingerprint pinned) before the
// administrator token is sent.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vestral::sidecar {

struct OperatorRequest {
    std::string host;
    uint16_t port = 0;
    std::string expected_fingerprint;
    std::string method;
    std::string path;
    std::optional<std::string> bearer_token;
    std::string body;
    // The whole exchange, from the connect to the reply's last byte: a peer that is slow to accept
    // or trickles its bytes cannot stretch a call past it.
    std::chrono::seconds limit{15};
};

struct OperatorReply {
    uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

std::expected<OperatorReply, std::string> send_operator_request(const OperatorRequest& request);

}  // namespace vestral::sidecar
