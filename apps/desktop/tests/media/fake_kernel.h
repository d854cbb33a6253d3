#pragma once
// A stand-in kernel on a random loopback port: it records one raw request, answers with a
// canned reply and closes. The recorded request is decoded into its head and its form parts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vestral::media_testing {

struct RecordedPart {
    std::string name;
    std::string value;
    bool operator==(const RecordedPart&) const = default;
};

class FakeKernel {
public:
    explicit FakeKernel(std::string reply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeKernel() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Valid once the command returned.
    const std::string& raw() const { return raw_; }
    std::string head() const { return raw_.substr(0, raw_.find("\r\n\r\n")); }
    bool connected() const { return connected_; }

    std::vector<RecordedPart> parts() const {
        std::string h = head();
        auto b = h.find("boundary=");
        std::string boundary = "--" + h.substr(b + 9, h.find("\r\n", b) - b - 9);
        std::string body = dechunk(raw_.substr(raw_.find("\r\n\r\n") + 4));
        std::vector<RecordedPart> parts;
        size_t pos = body.find(boundary);
        while (pos != std::string::npos && body.compare(pos + boundary.size(), 2, "--") != 0) {
            size_t head_end = body.find("\r\n\r\n", pos);
            std::string part_head = body.substr(pos, head_end - pos);
            auto n = part_head.find("name=\"") + 6;
            std::string name = part_head.substr(n, part_head.find('"', n) - n);
            size_t next = body.find("\r\n" + boundary, head_end);
            parts.push_back({name, body.substr(head_end + 4, next - head_end - 4)});
            pos = next + 2;
        }
        return parts;
    }

private:
    static std::string dechunk(const std::string& body) {
        std::string out;
        size_t pos = 0;
        for (;;) {
            size_t eol = body.find("\r\n", pos);
            size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
            if (size == 0) return out;
            out += body.substr(eol + 2, size);
            pos = eol + 2 + size + 2;
        }
    }

    void serve() {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        connected_ = true;
        timeval limit{5, 0};  // a request that never ends fails the test instead of hanging it
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[8192];
        while (raw_.find("\r\n0\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            raw_.append(buffer, static_cast<size_t>(n));
        }
        (void)!::write(fd, reply_.data(), reply_.size());
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    std::string reply_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::string raw_;
    bool connected_ = false;
};

}  // namespace vestral::media_testing
