/*
 * Construction starts one thread, which accepts a client, reads its request head, records the
 * first line and relays until that tunnel ends, then accepts the next. The test's thread shares
 * two things with it: the recorded lines, under a mutex, and an atomic stop flag.
 */
#pragma once
// A forwarding proxy on loopback for tests: it takes one tunnel request at a time, connects to
// the loopback port it names, answers 200 and relays bytes both ways until either side leaves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "loopback_listener.h"

namespace vestral::testing {

class TunnelProxy {
public:
    TunnelProxy() : thread_([this] { serve(); }) {}
    ~TunnelProxy() {
        // Set before the listener is shut down and the thread joined: the shutdown ends a wait for
        // a client, but a relay passing bytes notices only this flag.
        stop_ = true;
        listener_.stop_accepting();
        thread_.join();
    }
    TunnelProxy(const TunnelProxy&) = delete;
    TunnelProxy& operator=(const TunnelProxy&) = delete;

    std::string url() const { return "http://" + listener_.address(); }
    // The first line of each tunnel request, e.g. "CONNECT 127.0.0.1:4433 HTTP/1.1".
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            UniqueFd client = listener_.accept();
            if (!client.valid()) return;
            relay(client.get());
        }
    }

    void relay(int client) {
        std::string head;
        char buf[16384];
        // TCP may deliver the head in pieces, so it is gathered up to its blank line.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const std::string first = head.substr(0, head.find("\r\n"));
        {
            // Recorded before connecting, so a request whose port refuses the connection is still
            // listed.
            std::lock_guard lock(mutex_);
            requests_.push_back(first);
        }
        const std::size_t colon = first.rfind(':');
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(first.substr(colon + 1))));
        UniqueFd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(upstream.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        // MSG_NOSIGNAL turns a departed peer into an error return; otherwise SIGPIPE would end the
        // test program.
        if (::send(client, ok.data(), ok.size(), MSG_NOSIGNAL) < 0) return;
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream.get(), POLLIN, 0}};
        while (!stop_) {
            // The 100 ms limit lets an idle tunnel look at the stop flag again.
            if (::poll(fds, 2, 100) < 0) return;
            for (int i = 0; i < 2; ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) return;
            }
        }
    }

    LoopbackListener listener_{4};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    // Declared last because members are initialized in this order and the thread uses the others
    // as soon as it starts.
    std::thread thread_;
};

}  // namespace vestral::testing
