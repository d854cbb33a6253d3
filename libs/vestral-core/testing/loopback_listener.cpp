/*
 * Binds a TCP socket to loopback, keeps the port it was given and hands each connection out as an
 * owned descriptor.
 */
#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

namespace vestral::testing {

LoopbackListener::LoopbackListener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, which lets the system choose a free one; getsockname then
    // writes the choice back into addr.
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_.get(), backlog) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
}

std::string LoopbackListener::address() const { return "127.0.0.1:" + std::to_string(port_); }

UniqueFd LoopbackListener::accept() const { return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

// Shut down, not closed, so the descriptor number cannot be reused while another thread waits on
// it.
void LoopbackListener::stop_accepting() const { ::shutdown(fd_.get(), SHUT_RDWR); }

}  // namespace vestral::testing
