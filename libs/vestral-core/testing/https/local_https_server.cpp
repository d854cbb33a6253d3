/*
 * Serves canned HTTPS responses from one background thread, which the constructor starts and the
 * destructor stops and joins. For each connection the thread does the TLS handshake, reads the
 * request with its announced body, records it, picks the path's next response and sends it. Tests
 * set routes and read the records from their own threads, so these are guarded by the mutex. The
 * stop flag is atomic and is looked at between short polls.
 */
#include "local_https_server.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <stdexcept>

#include <fmt/format.h>

namespace vestral::testing {

namespace {

SSL_CTX* ctx_of(void* p) { return static_cast<SSL_CTX*>(p); }

bool write_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
        // SSL_write takes an int length and returns how many bytes it took, so the loop goes on
        // from there.
        int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The response as configured; false once a write fails.
bool send_canned(SSL* ssl, const CannedResponse& r) {
    if (r.raw) return write_all(ssl, *r.raw);
    std::string out = r.interim_heads + fmt::format("HTTP/1.1 {} Canned\r\nConnection: close\r\n{}", r.status, r.extra_headers);
    // An announced length above the body's size leaves the client waiting for bytes that never
    // come before the close.
    out += r.chunked ? std::string("Transfer-Encoding: chunked\r\n") : fmt::format("Content-Length: {}\r\n", r.announced_length.value_or(r.body.size()));
    out += "\r\n";
    bool ok = write_all(ssl, out);
    // A body of 10 bytes with a piece size of 4 goes out as 4, 4 and 2 bytes, with the delay
    // before the second and third.
    const std::size_t piece = r.piece_size == 0 ? std::max<std::size_t>(r.body.size(), 1) : r.piece_size;
    for (std::size_t at = 0; ok && at < r.body.size(); at += piece) {
        if (at != 0) std::this_thread::sleep_for(r.piece_delay);
        std::string_view part = std::string_view(r.body).substr(at, piece);
        ok = r.chunked ? write_all(ssl, fmt::format("{:x}\r\n{}\r\n", part.size(), part)) : write_all(ssl, part);
    }
    // The zero-length chunk ends a chunked body; after a failed write it is left out.
    if (ok && r.chunked) ok = write_all(ssl, "0\r\n\r\n");
    return ok;
}

// Holds the connection open, sending nothing, until the client closes it or the server stops.
void wait_for_close(SSL* ssl, int fd, const std::atomic<bool>& stop) {
    char buf[4096];
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        // The wait ends every 50 ms so that a stop is noticed even while the client stays silent.
        if (::poll(&p, 1, 50) == 0) continue;
        if (SSL_read(ssl, buf, sizeof buf) <= 0) return;
    }
}

}  // namespace

LocalHttpsServer::LocalHttpsServer(const std::filesystem::path& cert_pem, const std::filesystem::path& key_pem) {
    // A client that stops reading must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert_pem.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_pem.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot load the test server certificate");
    }
    // Set before the thread starts, since the thread makes each connection's SSL object from it.
    ssl_ctx_ = ctx;
    thread_ = std::thread([this] { serve(); });
}

LocalHttpsServer::~LocalHttpsServer() {
    stop_ = true;
    // Joined before the context is freed, because a connection may still be using it.
    thread_.join();
    SSL_CTX_free(ctx_of(ssl_ctx_));
}

void LocalHttpsServer::route(const std::string& path, std::vector<CannedResponse> responses) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(responses);
    // A path that is routed again starts over at its first response.
    served_[path] = 0;
}

std::string LocalHttpsServer::origin() const { return "https://" + listener_.address(); }

std::vector<std::string> LocalHttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> LocalHttpsServer::request_heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
}

CannedResponse LocalHttpsServer::next_response(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Recorded before the look-up, so requests for unknown paths are listed too.
    requests_.push_back(path);
    auto it = routes_.find(path);
    if (it == routes_.end() || it->second.empty()) return CannedResponse{404, "not found"};
    std::size_t& i = served_[path];
    // With two responses the counts 0, 1, 2 pick entries 0, 1, 1. The result is returned as a
    // copy, so route() may replace the list while the response is being sent.
    const CannedResponse& r = it->second[std::min(i, it->second.size() - 1)];
    ++i;
    return r;
}

void LocalHttpsServer::serve() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The deadline is checked between connections only; one already being handled runs on past it.
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        pollfd p{listener_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const UniqueFd fd = listener_.accept();
        if (!fd.valid()) continue;
        // A client that goes silent in the middle of a read or write holds up this single thread
        // for at most five seconds per call.
        timeval timeout{5, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        handle(fd.get());
    }
}

void LocalHttpsServer::handle(int fd) {
    SSL* ssl = SSL_new(ctx_of(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    std::string head;
    if (SSL_accept(ssl) == 1) {
        char buf[4096];
        // A read may bring part of the body along with the head; those bytes stay in the buffer
        // and count towards the body below.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        // The announced body is read too, so the client's upload is never cut off by the close.
        const auto end = head.find("\r\n\r\n");
        const auto length_at = head.find("Content-Length: ");
        // The header must lie before the blank line, so the same text inside a body is not taken
        // for it.
        if (end != std::string::npos && length_at != std::string::npos && length_at < end) {
            // The name with its colon and space is 16 characters, and stoull stops at the line's
            // end. With the blank line at 100 and a length of 50, reading goes on until 154 bytes
            // are held.
            const std::size_t want = end + 4 + std::stoull(head.substr(length_at + 16));
            while (head.size() < want && head.size() < (std::size_t{64} << 20)) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    // After a failed handshake the head is empty, so nothing is recorded or sent.
    if (first_space != std::string::npos && second_space != std::string::npos) {
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives "/a".
        const std::string path = head.substr(first_space + 1, second_space - first_space - 1);
        {
            // Let go before next_response, which locks the same non-recursive mutex.
            std::lock_guard lock(mutex_);
            heads_.push_back(head);
        }
        const CannedResponse r = next_response(path);
        if (send_canned(ssl, r) && r.stall) wait_for_close(ssl, fd, stop_);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
}

}  // namespace vestral::testing
