#pragma once
// The paired server's realtime side, for tests of the client's session: one TLS connection on
// loopback whose WebSocket upgrade it accepts, the bytes given sent after the answer, and what
// the client sends kept until the client goes away (or three quiet seconds pass). A pace makes
// it a slow peer.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback_listener.h"

namespace vestral::testing {

// With a `gap`, the bytes after the answer (and the answer too, `answer_too`) go in TLS records
// of `record_bytes`, one record every gap; with 0, in one record whose bytes go one every gap.
// With a `read_gap`, the client's bytes are read 4 KiB at a time, one read every read gap, until
// the peer is destroyed.
struct PeerPace {
    std::chrono::milliseconds gap{0};
    std::size_t record_bytes = 1;
    bool answer_too = false;
    std::chrono::milliseconds read_gap{0};
};

class WebSocketPeer {
public:
    WebSocketPeer(const std::filesystem::path& cert_pem, const std::filesystem::path& key_pem, std::string after_upgrade,
                  PeerPace pace = {})
        : after_upgrade_(std::move(after_upgrade)), pace_(pace), ctx_(SSL_CTX_new(TLS_server_method())) {
        if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert_pem.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key_pem.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("cannot load the test server certificate");
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~WebSocketPeer() {
        closing_ = true;
        if (thread_.joinable()) thread_.join();
        SSL_CTX_free(ctx_);
    }
    WebSocketPeer(const WebSocketPeer&) = delete;
    WebSocketPeer& operator=(const WebSocketPeer&) = delete;

    std::uint16_t port() const { return listener_.port(); }
    // The client's bytes after its upgrade request, once it went away.
    const std::string& received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }
    // The client's frames, unmasked, as their opcode, a space and their payload; short frames only.
    std::vector<std::string> received_frames() {
        std::vector<std::string> frames;
        std::string_view in = received();
        while (in.size() >= 6 && (in[1] & 0x7f) < 126) {
            const std::size_t length = static_cast<unsigned char>(in[1]) & 0x7f;
            if (in.size() < 6 + length) break;
            std::string frame = std::to_string(in[0] & 0x0f) + " ";
            for (std::size_t i = 0; i < length; ++i) frame.push_back(static_cast<char>(in[6 + i] ^ in[2 + i % 4]));
            frames.push_back(std::move(frame));
            in.remove_prefix(6 + length);
        }
        return frames;
    }

private:
    void serve() {
        pollfd p{listener_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 20'000) != 1) return;
        const UniqueFd fd = listener_.accept();
        if (!fd.valid()) return;
        const timeval quiet{3, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd.get());
        if (SSL_accept(ssl) == 1) talk(ssl, fd.get());
        SSL_free(ssl);
    }

    void talk(SSL* ssl, int fd) {
        std::string in;
        char buffer[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) return;
            in.append(buffer, static_cast<std::size_t>(n));
        }
        constexpr std::string_view kKey = "Sec-WebSocket-Key: ";
        const std::size_t at = in.find(kKey);
        if (at == std::string::npos) return;
        const std::size_t from = at + kKey.size();
        const std::string keyed = in.substr(from, in.find("\r\n", from) - from) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
        unsigned char accept[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
        EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
        received_ = in.substr(in.find("\r\n\r\n") + 4);
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                                   std::string(reinterpret_cast<const char*>(accept)) + "\r\n\r\n" + after_upgrade_;
        std::size_t paced_from = answer.size();
        if (pace_.gap.count() > 0) paced_from = pace_.answer_too ? 0 : answer.size() - after_upgrade_.size();
        if (paced_from > 0 && SSL_write(ssl, answer.data(), static_cast<int>(paced_from)) <= 0) return;
        if (!trickle(ssl, fd, std::string_view(answer).substr(paced_from))) return;
        for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) {
            received_.append(buffer, static_cast<std::size_t>(n));
            if (pace_.read_gap.count() == 0) continue;
            if (closing_) return;
            std::this_thread::sleep_for(pace_.read_gap);
        }
    }

    // The TLS records are made in memory from here on, so their bytes can be sent at the pace;
    // false once the client has gone.
    bool trickle(SSL* ssl, int fd, std::string_view bytes) {
        if (bytes.empty()) return true;
        BIO* records = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl, records);
        auto send_made = [&](bool one_by_one) {
            char made[256];
            for (int n; (n = BIO_read(records, made, one_by_one ? 1 : sizeof made)) > 0;) {
                if (::send(fd, made, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return false;
                if (one_by_one) std::this_thread::sleep_for(pace_.gap);
            }
            return true;
        };
        if (pace_.record_bytes == 0) return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0 && send_made(true);
        for (; !bytes.empty(); bytes.remove_prefix(std::min(bytes.size(), pace_.record_bytes))) {
            const std::string_view record = bytes.substr(0, pace_.record_bytes);
            if (SSL_write(ssl, record.data(), static_cast<int>(record.size())) <= 0 || !send_made(false)) return false;
            std::this_thread::sleep_for(pace_.gap);
        }
        return true;
    }

    std::string after_upgrade_;
    PeerPace pace_;
    SSL_CTX* ctx_;
    LoopbackListener listener_;
    std::string received_;
    std::atomic<bool> closing_{false};
    std::thread thread_;
};

}  // namespace vestral::testing
