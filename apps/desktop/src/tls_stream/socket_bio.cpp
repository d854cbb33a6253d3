#include "tls_stream/socket_bio.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

namespace vestral::tls_stream {
namespace {

// As the socket BIO writes, with MSG_NOSIGNAL; the retry flags tell SSL_write to wait and retry.
int send_quietly(BIO* bio, const char* data, int size) {
    errno = 0;
    const auto sent = ::send(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    const int n = static_cast<int>(sent);
    BIO_clear_retry_flags(bio);
    if (n <= 0 && BIO_sock_should_retry(n)) BIO_set_retry_write(bio);
    return n;
}

BIO_METHOD* make_method() {
    const BIO_METHOD* socket = BIO_s_socket();
    // A descriptor type, so SSL_get_fd still finds the socket.
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket without SIGPIPE");
    if (method == nullptr) return nullptr;
    if (BIO_meth_set_write(method, send_quietly) != 1 || BIO_meth_set_read(method, BIO_meth_get_read(socket)) != 1 ||
        BIO_meth_set_ctrl(method, BIO_meth_get_ctrl(socket)) != 1 ||
        BIO_meth_set_create(method, BIO_meth_get_create(socket)) != 1 ||
        BIO_meth_set_destroy(method, BIO_meth_get_destroy(socket)) != 1) {
        BIO_meth_free(method);
        return nullptr;
    }
    return method;
}

// Made once and kept for the life of the process, as OpenSSL keeps its own methods.
const BIO_METHOD* quiet_socket_method() {
    static BIO_METHOD* const method = make_method();
    return method;
}

}  // namespace

bool attach_socket(SSL* ssl, int fd) {
    const BIO_METHOD* method = quiet_socket_method();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) return false;
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    SSL_set_bio(ssl, bio, bio);
    return true;
}

}  // namespace vestral::tls_stream
