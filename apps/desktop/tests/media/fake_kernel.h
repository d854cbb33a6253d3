/*
 * Serves a single connection on its own thread, started by the constructor and joined by the
 * destructor. A test points a command at `url()`, waits for it to return, then asks for the head
 * or the parts, which are cut out of the stored bytes on each call. The request is stored before
 * the reply is written, so a client that has its reply finds it there.
 */
#pragma once
// A stand-in kernel on a random loopback port: it records one raw request, answers with a
// canned reply and closes. The recorded request is decoded into its head and its form parts.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_listener.h"

namespace vestral::media_testing {

// Compared by name and value, so a test can match a whole form as an ordered list.
struct RecordedPart {
    std::string name;
    std::string value;
    bool operator==(const RecordedPart&) const = default;
};

class FakeKernel {
public:
    // The reply is written as given, so it must be a full HTTP response with status line and
    // headers.
    explicit FakeKernel(std::string reply) : reply_(std::move(reply)) {
        // Started in the body, because `raw_` and `connected_` are declared after `thread_` and
        // must exist before `serve` touches them.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeKernel() {
        // Comes before the join: without a client the thread still waits in `accept`.
        listener_.stop_accepting();
        thread_.join();
    }
    std::string url() const { return "http://" + listener_.address(); }
    // Valid once the command returned.
    const std::string& raw() const { return raw_; }
    std::string head() const { return raw_.substr(0, raw_.find("\r\n\r\n")); }
    bool connected() const { return connected_; }

    // Needs a complete chunked multipart request; missing markers are not checked for.
    std::vector<RecordedPart> parts() const {
        std::string h = head();
        auto b = h.find("boundary=");
        std::string boundary = "--" + h.substr(b + 9, h.find("\r\n", b) - b - 9);
        std::string body = dechunk(raw_.substr(raw_.find("\r\n\r\n") + 4));
        std::vector<RecordedPart> parts;
        size_t pos = body.find(boundary);
        // The last boundary is followed by two dashes, which ends the walk.
        while (pos != std::string::npos && body.compare(pos + boundary.size(), 2, "--") != 0) {
            size_t head_end = body.find("\r\n\r\n", pos);
            std::string part_head = body.substr(pos, head_end - pos);
            auto n = part_head.find("name=\"") + 6;
            std::string name = part_head.substr(n, part_head.find('"', n) - n);
            size_t next = body.find("\r\n" + boundary, head_end);
            // The line break before the next boundary belongs to the boundary, not to the value.
            parts.push_back({name, body.substr(head_end + 4, next - head_end - 4)});
            pos = next + 2;
        }
        return parts;
    }

private:
    // Joins the chunks, whose sizes are hexadecimal: "4\r\nabcd\r\n0\r\n\r\n" gives "abcd". The
    // first chunk's size line ends at 1, so the next one starts at 1 + 2 + 4 + 2 = 9.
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
        const UniqueFd fd = listener_.accept();
        if (!fd.valid()) return;
        connected_ = true;
        timeval limit{5, 0};  // a request that never ends fails the test instead of hanging it
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[8192];
        // The zero-size chunk marks the end of the request, since the client keeps the connection
        // open for the reply.
        while (raw_.find("\r\n0\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            raw_.append(buffer, static_cast<size_t>(n));
        }
        (void)!::write(fd.get(), reply_.data(), reply_.size());
        ::shutdown(fd.get(), SHUT_RDWR);
    }

    std::string reply_;
    vestral::testing::LoopbackListener listener_{4};
    std::thread thread_;
    std::string raw_;
    bool connected_ = false;
};

}  // namespace vestral::media_testing
