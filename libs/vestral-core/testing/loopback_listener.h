#pragma once
// A TCP listener on 127.0.0.1 at a port the system picks, for the stand-in peers of the tests
// of loopback clients.
#include <cstdint>
#include <string>

#include "common/unique_fd.h"

namespace vestral::testing {

class LoopbackListener {
public:
    // With room for `backlog` connections not yet accepted; throws when it cannot listen.
    explicit LoopbackListener(int backlog = 1);

    int fd() const { return fd_.get(); }
    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string address() const;
    // The next connection; none once `stop_accepting` was called.
    UniqueFd accept() const;
    // Ends a wait in `accept` on another thread, and every later one, without a connection.
    void stop_accepting() const;

private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
};

}  // namespace vestral::testing
