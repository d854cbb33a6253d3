/*
 * Speaks WebSocket over one blocking socket, plain or through OpenSSL. The constructor connects,
 * does the TLS handshake if asked, sends the upgrade request and reads the response head; what
 * arrived behind the head waits in pending_. read_frame() and read_rest() both go through
 * read_exact(), which empties pending_ before it touches the socket, so no early frame is lost.
 * read_to_end() reads the socket directly and throws pending_ away, so it belongs at the end of a
 * test.
 */
#include "websocket_client.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace vestral::kernel::testing {
bool RawWebSocket::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a plain send
        // to a closed connection fail with an error instead of raising SIGPIPE, which would end
        // the test process.
        const ssize_t n = tls_ != nullptr ? SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size()))
                                          : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

RawWebSocket::RawWebSocket(uint16_t port, const UpgradeHeaders& headers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Set before connect(), because TCP agrees on its window scaling during the handshake.
    if (headers.receive_buffer_bytes > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &headers.receive_buffer_bytes, sizeof headers.receive_buffer_bytes);
    }
    if (headers.send_timeout.count() > 0) {
        const auto ms = headers.send_timeout.count();
        // Splits the milliseconds into seconds and microseconds: 1500 gives 1 and 500000.
        const timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect failed");
    if (headers.tls) {
        tls_context_ = SSL_CTX_new(TLS_client_method());
        tls_ = SSL_new(tls_context_);
        SSL_set_fd(tls_, fd_);
        if (SSL_connect(tls_) != 1) throw std::runtime_error("TLS handshake failed");
    }
    std::string request = "GET " + headers.path + " HTTP/1.1\r\nHost: " + headers.host.value_or("127.0.0.1:" + std::to_string(port)) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: " + headers.version + "\r\n";
    if (headers.key) request += "Sec-WebSocket-Key: " + *headers.key + "\r\n";
    if (headers.origin) request += "Origin: " + *headers.origin + "\r\n";
    if (headers.authorization) request += "Authorization: " + *headers.authorization + "\r\n";
    request += "\r\n";
    // Both parts go out in one write, so the extra frames can reach the server together with the
    // request.
    write_all(request + headers.after_request);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string raw;
    // The head is taken one byte at a time so that it ends exactly at the blank line. This costs
    // no system call per byte, as read_exact() receives up to 4096 bytes at once and serves the
    // rest from pending_.
    char c = 0;
    while (raw.find("\r\n\r\n") == std::string::npos && read_exact(&c, 1, deadline)) raw += c;
    head_ = raw.substr(0, raw.find("\r\n\r\n"));
    // In "HTTP/1.1 101 ..." the status is the three characters from offset 9. A head too short to
    // hold it, as after a timeout, leaves status_ at 0.
    if (head_.size() > 12) status_ = static_cast<unsigned>(std::stoul(head_.substr(9, 3)));
}

RawWebSocket::~RawWebSocket() {
    // SSL_set_fd() leaves the closing of the socket to its owner, so fd_ is closed here
    // separately, after the TLS objects that use it.
    if (tls_ != nullptr) SSL_free(tls_);
    if (tls_context_ != nullptr) SSL_CTX_free(tls_context_);
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> RawWebSocket::header(std::string_view name) const {
    std::string lower_head;
    for (char c : head_) lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the name to the start of a line, so "accept" does not match
    // inside "sec-websocket-accept".
    std::string key = "\r\n";
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += ": ";
    auto at = lower_head.find(key);
    if (at == std::string::npos) return std::nullopt;
    at += key.size();
    // Lowering the case keeps each character's position, so the offset found in the copy is valid
    // in head_ and the value keeps its own case. For the last header no line break follows, and
    // substr() then runs to the end.
    return head_.substr(at, head_.find("\r\n", at) - at);
}

std::string RawWebSocket::frame_bytes(uint8_t first_byte, std::string_view payload, bool masked) {
    std::string frame;
    frame += static_cast<char>(first_byte);
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    const uint64_t n = payload.size();
    // The length takes the shortest of three forms: 125 fits in the second byte, 300 becomes 126,
    // 0x01, 0x2c, and 65536 becomes 127 followed by eight bytes, highest first.
    if (n < 126) {
        frame += static_cast<char>(mask_bit | static_cast<char>(n));
    } else if (n < 65536) {
        frame += static_cast<char>(mask_bit | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xff);
    } else {
        frame += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
    }
    if (!masked) return frame + std::string(payload);
    // The fixed seed makes each thread draw the same series of masking keys in every run, so a
    // failing exchange can be repeated.
    static thread_local std::mt19937 random(12345);
    char key[4];
    for (char& k : key) k = static_cast<char>(random());
    frame.append(key, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
    return frame;
}

// Fills `out` completely or returns false at the deadline, the end of the connection or an error.
// Bytes copied before a failure have already left pending_, so a frame cut off by a timeout cannot
// be resumed by another read.
bool RawWebSocket::read_exact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n > 0) {
        if (!pending_.empty()) {
            const std::size_t take = std::min(n, pending_.size());
            std::memcpy(out, pending_.data(), take);
            pending_.erase(0, take);
            out += take;
            n -= take;
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll() could
        // wait for its whole timeout while they lie ready.
        const bool buffered = tls_ != nullptr && SSL_pending(tls_) > 0;
        if (!buffered && ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t got = tls_ != nullptr ? SSL_read(tls_, buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

RawWebSocket::Frame RawWebSocket::read_frame(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    unsigned char head[2];
    if (!read_exact(reinterpret_cast<char*>(head), 2, deadline)) return {};
    uint64_t n = head[1] & 0x7f;
    // 126 and 127 are markers, not lengths: the real one follows in 2 or 8 bytes. Smaller values
    // are the length itself.
    const int extra = n == 126 ? 2 : n == 127 ? 8 : 0;
    if (extra != 0) {
        unsigned char length[8];
        if (!read_exact(reinterpret_cast<char*>(length), static_cast<std::size_t>(extra), deadline)) return {};
        n = 0;
        for (int i = 0; i < extra; ++i) n = (n << 8) | length[i];
    }
    char mask[4] = {};
    const bool masked = (head[1] & 0x80) != 0;  // a server never masks; read it anyway
    if (masked && !read_exact(mask, 4, deadline)) return {};
    // Only the opcode is kept from the first byte, without the FIN bit, and fragments are not
    // joined: each comes back as a frame of its own.
    Frame frame{static_cast<uint8_t>(head[0] & 0x0f), std::string(n, '\0')};
    if (!read_exact(frame.payload.data(), n, deadline)) return {};
    if (masked) {
        for (std::size_t i = 0; i < n; ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
    }
    return frame;
}

std::string RawWebSocket::read_rest(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string out;
    char c = 0;
    while (read_exact(&c, 1, deadline)) out += c;
    return out;
}

void RawWebSocket::end_sending() {
    // The close_notify has to be written while the socket can still send, so it comes before the
    // shutdown.
    if (tls_ != nullptr) SSL_shutdown(tls_);
    ::shutdown(fd_, SHUT_WR);
}

int RawWebSocket::read_to_end(std::chrono::milliseconds timeout) {
    pending_.clear();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        const bool buffered = tls_ != nullptr && SSL_pending(tls_) > 0;
        if (!buffered && (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)) return ETIMEDOUT;
        char buffer[4096];
        // Cleared because a successful call leaves errno as it was, and an old value would be
        // returned below as the cause of the end.
        errno = 0;
        const ssize_t got = tls_ != nullptr ? SSL_read(tls_, buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
        if (got > 0) continue;
        if (got == 0 && tls_ == nullptr) return 0;
        if (tls_ == nullptr) return errno;
        // Over TLS only the server's close_notify is an orderly end.
        if (SSL_get_error(tls_, static_cast<int>(got)) == SSL_ERROR_ZERO_RETURN) return 0;
        // With no system error recorded, a TLS connection that ended without a close_notify is
        // reported as EPROTO.
        return errno != 0 ? errno : EPROTO;
    }
}

void RawWebSocket::hang_up() {
    if (fd_ >= 0) ::close(fd_);
    // The -1 keeps the destructor from closing the same number again, which may by then belong to
    // another descriptor. The TLS objects stay until the destructor frees them.
    fd_ = -1;
}

void RawWebSocket::reset() {
    const linger abort{1, 0};  // a zero linger time makes close() send a reset
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    hang_up();
}

uint16_t RawWebSocket::Frame::close_code() const {
    if (opcode != kCloseFrame || payload.size() < 2) return 0;
    // The code is sent highest byte first: 0x03, 0xe8 gives 1000. Without the unsigned casts a
    // byte such as 0xe8 could be negative and overwrite the upper half.
    return static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
}

}  // namespace vestral::kernel::testing
