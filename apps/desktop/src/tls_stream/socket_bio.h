#pragma once
// Attaches a socket to a TLS connection. OpenSSL's own socket BIO writes with a plain send, so a
// peer that closes while we write raises SIGPIPE and kills the whole process; this one sends with
// MSG_NOSIGNAL, and the write fails with EPIPE instead.
#include <openssl/types.h>

namespace vestral::tls_stream {

// Reads and writes of `ssl` go to `fd`, which stays open when `ssl` is freed. False when OpenSSL
// could not make the BIO (its error queue says why).
bool attach_socket(SSL* ssl, int fd);

}  // namespace vestral::tls_stream
