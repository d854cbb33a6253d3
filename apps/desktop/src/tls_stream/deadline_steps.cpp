/*
 * Drives OpenSSL calls on a non-blocking socket until they finish, fail or run out of time. Each
 * step tries the TLS call first and waits only when OpenSSL asks for the socket, then tries again.
 * One absolute deadline covers all rounds of a call, so retries do not extend it. errno is zeroed
 * before each TLS call, because the error texts and the test for a dropped stream read it
 * afterwards.
 */
#include "tls_stream/deadline_steps.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/io_error.h"

namespace vestral::tls_stream {
namespace {

constexpr std::string_view kStoppedText = "the wait was stopped";

// Waits until the socket can do what the TLS call asked for (`ssl_error`).
Wait wait_for_tls(int fd, int ssl_error, Clock::time_point deadline, int stop_fd) {
    // The direction follows OpenSSL's request, not the calling function: a handshake or a write
    // may have to read first.
    return wait_by(fd, static_cast<short>(ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), deadline, stop_fd);
}

bool wants_socket(int ssl_error) { return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE; }

// SSL_read and SSL_write take an int length. A larger size is cut to 1 << 30 bytes; write_by sends
// the rest in later rounds.
int clamped(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 1 << 30)); }

// After a call that wanted the socket: nothing when it may be retried, else how the step ended.
std::optional<TlsStep> await_step(int fd, int ssl_error, Clock::time_point deadline, int stop_fd) {
    switch (wait_for_tls(fd, ssl_error, deadline, stop_fd)) {
        // The error queue belongs to the thread, so it is emptied here to keep leftovers out of
        // the next TLS call.
        case Wait::TimedOut: ERR_clear_error(); return TlsStep{TlsStep::End::TimedOut, {}};
        case Wait::Stopped: ERR_clear_error(); return TlsStep{TlsStep::End::Failed, std::string(kStoppedText)};
        case Wait::Failed: return TlsStep{TlsStep::End::Failed, IoError::last().to_string()};
        case Wait::Ready: break;
    }
    return std::nullopt;
}

}  // namespace

std::string ssl_cause() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    // With no queued error, errno holds the cause if the system call set one; 0 means the peer
    // simply went away.
    if (code == 0) return errno != 0 ? IoError::last().to_string() : std::string("connection closed");
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

TlsStep handshake_by(SSL* ssl, int fd, Clock::time_point deadline, int stop_fd) {
    for (;;) {
        errno = 0;
        const int rc = SSL_connect(ssl);
        if (rc == 1) return {TlsStep::End::Done, {}};
        const int err = SSL_get_error(ssl, rc);
        if (!wants_socket(err)) return {TlsStep::End::Failed, ssl_cause()};
        if (auto ended = await_step(fd, err, deadline, stop_fd)) return std::move(*ended);
    }
}

// The view shrinks only after a successful write, so a retry passes the same pointer and length.
// With 10 bytes and a write of 4, the next round offers the last 6. Empty input is Done without
// any TLS call.
TlsStep write_by(SSL* ssl, int fd, std::string_view bytes, Clock::time_point deadline, int stop_fd) {
    while (!bytes.empty()) {
        errno = 0;
        const int n = SSL_write(ssl, bytes.data(), clamped(bytes.size()));
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        const int err = SSL_get_error(ssl, n);
        if (!wants_socket(err)) return {TlsStep::End::Failed, ssl_cause()};
        if (auto ended = await_step(fd, err, deadline, stop_fd)) return std::move(*ended);
    }
    return {TlsStep::End::Done, {}};
}

// Returns after the first bytes that arrive, which may be fewer than size; the caller loops if it
// needs more.
TlsRead read_by(SSL* ssl, int fd, char* out, std::size_t size, Clock::time_point deadline, int stop_fd) {
    using End = TlsRead::End;
    for (;;) {
        errno = 0;
        const int n = SSL_read(ssl, out, clamped(size));
        if (n > 0) return {End::Bytes, static_cast<std::size_t>(n), {}};
        const int err = SSL_get_error(ssl, n);
        if (wants_socket(err)) {
            switch (wait_for_tls(fd, err, deadline, stop_fd)) {
                case Wait::TimedOut: ERR_clear_error(); return {End::TimedOut, 0, {}};
                case Wait::Stopped: ERR_clear_error(); return {End::Failed, 0, std::string(kStoppedText)};
                case Wait::Failed: return {End::Failed, 0, IoError::last().to_string()};
                case Wait::Ready: continue;
            }
        }
        // The peer ended the stream with a close notification, so this is a regular end and not a
        // drop.
        if (err == SSL_ERROR_ZERO_RETURN) return {End::Closed, 0, {}};
        // A peer that closes without a TLS close notification drops the stream.
        const bool dropped = (err == SSL_ERROR_SYSCALL && errno == 0) ||
                             (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
        // dropped had to be worked out before this line, since ssl_cause empties the queue it
        // peeks at.
        return {dropped ? End::Dropped : End::Failed, 0, ssl_cause()};
    }
}

}  // namespace vestral::tls_stream
