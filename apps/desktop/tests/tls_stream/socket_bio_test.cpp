// A TLS write through the attached socket to a peer that closes: the write fails, and the process
// lives. SIGPIPE stays at its default here, so a write that raised it would kill this program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "common/self_signed_certificate.h"
#include "common/unique_fd.h"
#include "tls_stream/deadline_steps.h"
#include "tls_stream/socket_bio.h"

namespace vestral::tls_stream {
namespace {

using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

// SIGPIPE at its default for the test's span, whatever an earlier test of the program set.
class DefaultSigpipe {
public:
    DefaultSigpipe() : before_(std::signal(SIGPIPE, SIG_DFL)) {}
    ~DefaultSigpipe() { std::signal(SIGPIPE, before_); }
    DefaultSigpipe(const DefaultSigpipe&) = delete;
    DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

private:
    void (*before_)(int);
};

Ctx server_context() {
    Ctx ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    const auto made = make_self_signed_certificate({"127.0.0.1"});
    if (!ctx || !made) return Ctx(nullptr, SSL_CTX_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> cert(BIO_new_mem_buf(made->certificate_pem.data(), -1), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key(BIO_new_mem_buf(made->private_key_pem.data(), -1), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(PEM_read_bio_X509(cert.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr),
                                                             EVP_PKEY_free);
    if (!x509 || !pkey || SSL_CTX_use_certificate(ctx.get(), x509.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) != 1) {
        return Ctx(nullptr, SSL_CTX_free);
    }
    return ctx;
}

// A connected loopback pair: the client's end non-blocking, both with small buffers so a large
// write cannot fit in them.
struct Pair {
    UniqueFd client;
    UniqueFd server;
};

Pair loopback_pair() {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 64 * 1024;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return {};
    }
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ::fcntl(client.get(), F_SETFL, ::fcntl(client.get(), F_GETFL) | O_NONBLOCK);
    return {std::move(client), std::move(server)};
}

// The peer's end of a TLS connection on `fd` after its handshake; null when the handshake failed.
Ssl accepted(SSL_CTX* ctx, int fd) {
    Ssl ssl(SSL_new(ctx), SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return Ssl(nullptr, SSL_free);
    return ssl;
}

// The client's end, on the socket attached by the helper under test; `ssl` is null when the
// handshake did not complete, and the socket is then shut so the peer's handshake ends too.
struct Client {
    Ctx ctx{nullptr, SSL_CTX_free};
    Ssl ssl{nullptr, SSL_free};
};

Client connected(int fd, Clock::time_point deadline) {
    Client client{Ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free), Ssl(nullptr, SSL_free)};
    if (!client.ctx) return client;
    SSL_CTX_set_verify(client.ctx.get(), SSL_VERIFY_NONE, nullptr);
    Ssl ssl(SSL_new(client.ctx.get()), SSL_free);
    if (ssl && attach_socket(ssl.get(), fd) && handshake_by(ssl.get(), fd, deadline).end == TlsStep::End::Done) {
        client.ssl = std::move(ssl);
    } else {
        ::shutdown(fd, SHUT_RDWR);
    }
    return client;
}

// Waits (bounded, so a broken case fails instead of hanging) for one of `events` on `fd`.
bool wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 20'000) == 1;
}

enum class PeerClose { BeforeTheWrite, DuringTheWrite };

class TlsPeerThatCloses : public ::testing::TestWithParam<PeerClose> {};

TEST_P(TlsPeerThatCloses, FailsTheWriteWithoutKillingTheProcess) {
    const DefaultSigpipe sigpipe;
    const Ctx server_ctx = server_context();
    ASSERT_TRUE(server_ctx);
    Pair pair = loopback_pair();
    ASSERT_TRUE(pair.client.valid() && pair.server.valid());

    // The peer completes the handshake and reads nothing after it.
    std::jthread peer([&] {
        const Ssl ssl = accepted(server_ctx.get(), pair.server.get());
        if (!ssl) return;
        // During the write: once the client's bytes wait unread, half-close, then close, which
        // resets the connection as bytes are left unread.
        if (GetParam() == PeerClose::DuringTheWrite && wait_for(pair.server.get(), POLLIN)) {
            ::shutdown(pair.server.get(), SHUT_WR);
        }
        pair.server.reset();
    });

    const auto deadline = Clock::now() + std::chrono::seconds(20);
    const Client client = connected(pair.client.get(), deadline);
    SSL* ssl = client.ssl.get();
    ASSERT_TRUE(ssl);
    if (GetParam() == PeerClose::BeforeTheWrite) {
        EXPECT_TRUE(wait_for(pair.client.get(), POLLRDHUP));
    }

    const std::string large(32 << 20, 'x');
    const TlsStep written = write_by(ssl, pair.client.get(), large, deadline);
    peer.join();
    EXPECT_EQ(written.end, TlsStep::End::Failed) << written.cause;
    EXPECT_FALSE(written.cause.empty());
}

// A peer that reads gets every byte of a write larger than the socket buffers (the write waits
// for the socket and retries), and its reply comes back through the same socket.
TEST(AttachedSocket, CarriesALargeWriteAndTheReply) {
    const Ctx server_ctx = server_context();
    ASSERT_TRUE(server_ctx);
    Pair pair = loopback_pair();
    ASSERT_TRUE(pair.client.valid() && pair.server.valid());
    const std::string large(4 << 20, 'x');
    std::size_t received = 0;
    std::jthread peer([&] {
        const Ssl ssl = accepted(server_ctx.get(), pair.server.get());
        if (!ssl) return;
        char buffer[16384];
        for (int n = 0; received < large.size() && (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;) {
            received += static_cast<std::size_t>(n);
        }
        SSL_write(ssl.get(), "read", 4);
    });

    const auto deadline = Clock::now() + std::chrono::seconds(20);
    const Client client = connected(pair.client.get(), deadline);
    SSL* ssl = client.ssl.get();
    ASSERT_TRUE(ssl);
    const TlsStep written = write_by(ssl, pair.client.get(), large, deadline);
    EXPECT_EQ(written.end, TlsStep::End::Done) << written.cause;
    char reply[8] = {};
    const TlsRead read = read_by(ssl, pair.client.get(), reply, sizeof reply, deadline);
    // A peer still reading after a failed write sees the end of the stream.
    ::shutdown(pair.client.get(), SHUT_RDWR);
    peer.join();
    EXPECT_EQ(received, large.size());
    EXPECT_EQ(read.end, TlsRead::End::Bytes) << read.cause;
    EXPECT_EQ(std::string(reply, read.bytes), "read");
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsPeerThatCloses, ::testing::Values(PeerClose::BeforeTheWrite, PeerClose::DuringTheWrite),
                         [](const auto& info) { return info.param == PeerClose::BeforeTheWrite ? "BeforeTheWrite" : "DuringTheWrite"; });

}  // namespace
}  // namespace vestral::tls_stream
