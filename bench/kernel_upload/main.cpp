// Timed run: a media upload into the kernel against a plain loopback socket read of the same
// bytes in the same run. Prints both rates and their ratio (the kernel should keep at least half).
// Then as many uploads at once as the kernel has threads, with /health asked every 50 ms
// meanwhile: prints the slowest answer, which must stay well inside the 2 s after which the
// desktop takes the kernel for dead and restarts it.
//   vestral-bench-kernel-upload [MiB]   (default 512)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "request_guard.h"
#include "shared/scratch_path.h"

namespace {

using namespace vestral::kernel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPiece = 1 << 20;
// As many as the kernel itself serves on.
constexpr unsigned kServingThreads = 4;

int connect_loopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::exit(1);
    return fd;
}

void send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) std::exit(1);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Sends the head, `media` bytes of payload and the tail; returns the seconds until the reply ends.
double upload(uint16_t port, const std::string& head, std::size_t media, const std::string& tail, std::string* reply) {
    const std::string piece(kPiece, 'm');
    const auto start = Clock::now();
    int fd = connect_loopback(port);
    send_all(fd, head.data(), head.size());
    for (std::size_t left = media; left > 0;) {
        const std::size_t n = std::min(left, kPiece);
        send_all(fd, piece.data(), n);
        left -= n;
    }
    send_all(fd, tail.data(), tail.size());
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        if (reply != nullptr) reply->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The baseline: a listener that reads and drops every byte, then closes.
double plain_read(std::size_t bytes) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::thread reader([listener, bytes] {
        int fd = ::accept(listener, nullptr, nullptr);
        std::string buffer(kPiece, '\0');
        for (std::size_t got = 0; got < bytes;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    const double seconds = upload(ntohs(address.sin_port), "", bytes, "", nullptr);
    reader.join();
    ::close(listener);
    return seconds;
}

// One GET /health; the seconds until its reply ends.
double health(uint16_t port) {
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::string reply;
    return upload(port, request, 0, "", &reply);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    const std::size_t media = mib << 20;
    const std::filesystem::path home = bench::scratch_path("upload");
    std::filesystem::create_directories(home);

    KernelState state;
    state.options.backend = "native";
    state.options.address = "127.0.0.1";
    state.home = home;
    auto server = HttpServer::bind(
        state, [](uint16_t port) { return RequestGuard(served_host_names("127.0.0.1", {}), port, std::nullopt); },
        std::nullopt);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    std::thread serving([&] { (*server)->run(kServingThreads); });
    const uint16_t port = (*server)->port();

    const std::string boundary = "b0und4ry";
    const std::string form_head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n";
    const std::string form_tail = "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-small\r\n--" +
                                  boundary + "\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n--" +
                                  boundary + "--\r\n";
    const std::size_t length = form_head.size() + media + form_tail.size();
    const std::string head = "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                             "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + form_head;

    const double baseline = plain_read(length);
    std::string reply;
    const double kernel = upload(port, head, media, form_tail, &reply);

    std::vector<std::thread> uploads;
    std::atomic<unsigned> running = kServingThreads;
    for (unsigned i = 0; i < kServingThreads; ++i) {
        uploads.emplace_back([&] {
            upload(port, head, media, form_tail, nullptr);
            --running;
        });
    }
    double slowest_health = 0;
    while (running > 0) {
        slowest_health = std::max(slowest_health, health(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (auto& t : uploads) t.join();
    (*server)->stop();
    serving.join();
    std::filesystem::remove_all(home);

    const double total_mib = static_cast<double>(length) / (1 << 20);
    std::printf("upload of %zu MiB: plain socket read %.0f MiB/s, kernel %.0f MiB/s, ratio %.2f\n", mib,
                total_mib / baseline, total_mib / kernel, baseline / kernel);
    std::printf("kernel reply: %s\n", reply.substr(0, reply.find("\r\n")).c_str());
    std::printf("%u uploads of %zu MiB at once: slowest /health %.0f ms\n", kServingThreads, mib, slowest_health * 1000);
    return reply.starts_with("HTTP/1.1 503") ? 0 : 1;
}
