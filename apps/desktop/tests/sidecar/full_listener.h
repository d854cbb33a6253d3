#pragma once
// A loopback listener whose queue holds as many connections as it will take, none accepted:
// a further connect waits, its opening resent, until `make_room` accepts one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/unique_fd.h"

namespace vestral::testing {

class FullListener {
public:
    FullListener() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_.get(), 0) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "could not listen";
            return;
        }
        port_ = ntohs(address.sin_port);
        for (int tries = 0; tries < 8; ++tries) {
            UniqueFd queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            const int rc = ::connect(queued.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
            pollfd p{queued.get(), POLLOUT, 0};
            if (rc != 0 && (errno != EINPROGRESS || ::poll(&p, 1, 300) != 1)) return;  // the queue is full
            queued_.push_back(std::move(queued));
        }
        ADD_FAILURE() << "the listen queue never filled";
    }
    uint16_t port() const { return port_; }
    void make_room() { UniqueFd taken(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

private:
    UniqueFd listener_;
    std::vector<UniqueFd> queued_;
    uint16_t port_ = 0;
};

}  // namespace vestral::testing
