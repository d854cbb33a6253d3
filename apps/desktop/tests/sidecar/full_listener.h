#pragma once
// A loopback listener whose queue holds as many connections as it will take, none accepted:
// a further connect's opening is dropped and resent by the system until `make_room` accepts one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "loopback_listener.h"

namespace vestral::testing {

class FullListener {
public:
    FullListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(listener_.port());
        for (int tries = 0; tries < 8; ++tries) {
            UniqueFd queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            const int rc = ::connect(queued.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd p{queued.get(), POLLOUT, 0};
            if (rc != 0 && (errno != EINPROGRESS || ::poll(&p, 1, 300) != 1)) return;  // the queue is full
            queued_.push_back(std::move(queued));
        }
        ADD_FAILURE() << "the listen queue never filled";
    }
    uint16_t port() const { return listener_.port(); }
    void make_room() { UniqueFd taken = listener_.accept(); }
    // Whether a connect to it waits with its opening dropped (a socket in SYN-SENT towards its port).
    bool has_a_waiting_connect() const {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the column names
        while (std::getline(table, line)) {
            unsigned remote_port = 0, state = 0;
            if (std::sscanf(line.c_str(), " %*u: %*x:%*x %*x:%x %x", &remote_port, &state) == 2 && remote_port == listener_.port() &&
                state == 2) {
                return true;
            }
        }
        return false;
    }

private:
    LoopbackListener listener_{0};
    std::vector<UniqueFd> queued_;
};

}  // namespace vestral::testing
