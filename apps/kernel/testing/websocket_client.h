#pragma once
// A raw WebSocket client for the realtime tests: the upgrade request and every frame are written
// byte for byte, so tests can also send what a conforming client never would (unmasked frames,
// frames above the announced limit).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace vestral::kernel::testing {

inline constexpr uint8_t kTextFrame = 0x1;
inline constexpr uint8_t kBinaryFrame = 0x2;
inline constexpr uint8_t kCloseFrame = 0x8;
inline constexpr uint8_t kPingFrame = 0x9;
inline constexpr uint8_t kPongFrame = 0xa;

// The sample key of the WebSocket standard, whose accept value is known.
inline constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";

struct UpgradeHeaders {
    std::optional<std::string> host;  // default: 127.0.0.1:<port>
    std::optional<std::string> origin;
    std::optional<std::string> key = std::string(kSampleKey);
    std::string version = "13";
    std::optional<std::string> authorization;
    std::string path = "/v1/audio/realtime";
    bool tls = false;  // the server's certificate is not checked
    int receive_buffer_bytes = 0;  // the socket's receive buffer; 0: the system's
    // How long a send may wait for the server to take bytes before it fails; 0: no limit.
    std::chrono::milliseconds send_timeout{0};
    // Bytes written with the request, before its answer: frames of a client that does not wait.
    std::string after_request;
};

class RawWebSocket {
public:
    RawWebSocket(uint16_t port, const UpgradeHeaders& headers = {});
    ~RawWebSocket();
    RawWebSocket(const RawWebSocket&) = delete;
    RawWebSocket& operator=(const RawWebSocket&) = delete;

    unsigned status() const { return status_; }  // of the upgrade response
    const std::string& head() const { return head_; }
    std::optional<std::string> header(std::string_view name) const;

    // False once the server stopped taking bytes.
    bool send_frame(uint8_t opcode, std::string_view payload, bool masked = true) { return send_raw_frame(0x80 | opcode, payload, masked); }
    // A frame whose first byte (FIN, the reserved bits, the opcode) is given whole.
    bool send_raw_frame(uint8_t first_byte, std::string_view payload, bool masked = true) {
        return write_all(frame_bytes(first_byte, payload, masked));
    }
    static std::string frame_bytes(uint8_t first_byte, std::string_view payload, bool masked = true);
    // Bytes as they are: part of a frame, or a frame head that announces more than follows it.
    bool send_bytes(std::string_view bytes) { return write_all(bytes); }
    bool send_text(std::string_view text) { return send_frame(kTextFrame, text); }
    bool send_binary(std::string_view bytes) { return send_frame(kBinaryFrame, bytes); }

    struct Frame {
        uint8_t opcode = 0;  // 0: the connection ended or nothing came in time
        std::string payload;
        uint16_t close_code() const;  // of a close frame; 0 without one
    };
    Frame read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Every byte until the server closes (or `timeout` passes): the body of a refused upgrade.
    std::string read_rest(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Ends this side's sending (with the TLS close_notify first) and keeps reading.
    void end_sending();
    // Drops what the server still sends until it ends the connection: 0 for an orderly end, else
    // the error that ended it (ECONNRESET for a reset, ETIMEDOUT once `timeout` passes).
    int read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Ends the TCP connection without a close frame: with a FIN, or with a reset (RST).
    void hang_up();
    void reset();

private:
    bool read_exact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline);
    bool write_all(std::string_view bytes);

    int fd_ = -1;
    SSL_CTX* tls_context_ = nullptr;
    SSL* tls_ = nullptr;
    unsigned status_ = 0;
    std::string head_;
    std::string pending_;  // bytes read past the response head
};

}  // namespace vestral::kernel::testing
