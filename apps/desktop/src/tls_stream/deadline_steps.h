#pragma once
// TLS calls on a non-blocking socket, each waiting for the socket only until a deadline: a peer
// that trickles its bytes (a few before each wait would end) cannot stretch a call past it, as it
// can a blocking call timed per socket read or send. A stop signal, when given, fails a call that
// waits (see wait_by).
#include <openssl/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "tls_stream/socket_wait.h"

namespace vestral::tls_stream {

// The text of the first queued TLS error (or of errno when none is queued), clearing the queue.
std::string ssl_cause();

// How a handshake or a whole write ended; `cause` says why one failed.
struct TlsStep {
    enum class End { Done, TimedOut, Failed };
    End end;
    std::string cause;
};

TlsStep handshake_by(SSL* ssl, int fd, Clock::time_point deadline, int stop_fd = -1);
// All of `bytes`; a write that wanted the socket is retried with the same bytes, as TLS requires.
TlsStep write_by(SSL* ssl, int fd, std::string_view bytes, Clock::time_point deadline, int stop_fd = -1);

// One read of up to `size` bytes (at once for a deadline already past when nothing has come).
struct TlsRead {
    enum class End { Bytes, Closed, Dropped, TimedOut, Failed };
    End end;
    std::size_t bytes = 0;
    std::string cause;  // of a drop or a failure
};

TlsRead read_by(SSL* ssl, int fd, char* out, std::size_t size, Clock::time_point deadline, int stop_fd = -1);

}  // namespace vestral::tls_stream
