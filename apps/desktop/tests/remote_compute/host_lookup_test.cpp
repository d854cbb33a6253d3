// The paired server's host looked up through the system resolver pointed at a loopback name
// server that never answers: the resolver would wait for it far longer than a connect may last.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>

#include <future>

#include "common/unique_fd.h"
#include "remote_compute/pinned_exchange.h"

namespace vestral::remote_compute {
namespace {

// Takes queries on a loopback UDP port and answers none.
class SilentNameServer {
public:
    SilentNameServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address_;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address_), &length) != 0) {
            ADD_FAILURE() << "could not bind the silent name server";
        }
    }

    // The system look-up, asking this server only; the resolver's settings are per thread, so
    // they are set on the thread that looks up.
    HostLookup lookup() const {
        return [address = address_](const std::string& host, std::uint16_t port) {
            res_init();
            _res.nsaddr_list[0] = address;
            _res.nscount = 1;
            return system_host_lookup(host, port);
        };
    }

    bool was_asked() const {
        pollfd p{fd_.get(), POLLIN, 0};
        return ::poll(&p, 1, 10000) == 1;
    }

private:
    UniqueFd fd_;
    sockaddr_in address_{};
};

TEST(RemoteHostLookup, AResolverThatNeverAnswersEndsAtTheConnectLimit) {
    SilentNameServer silent;
    auto connection = PinnedConnection::open("paired-server.test", 443, ServerPin::first_use(), nullptr, silent.lookup());
    ASSERT_FALSE(connection) << "connected with no answer from the name server";
    EXPECT_EQ(connection.error(), "Timed out connecting to the Vestral remote server.");
    EXPECT_TRUE(silent.was_asked()) << "the look-up never asked the silent name server";
}

// The exit cuts off a look-up that waits on the name server, as it does the connect after it.
TEST(RemoteHostLookup, ClosingTheRequestsEndsALookUpThatWaits) {
    SilentNameServer silent;
    RunningRequests running;
    auto opening = std::async(std::launch::async, [&] {
        return PinnedConnection::open("paired-server.test", 443, ServerPin::first_use(), &running, silent.lookup());
    });
    ASSERT_TRUE(silent.was_asked()) << "the look-up never asked the silent name server";
    running.close();
    auto connection = opening.get();
    ASSERT_FALSE(connection) << "connected with no answer from the name server";
    EXPECT_EQ(connection.error(), kRequestsEndedText);
}

}  // namespace
}  // namespace vestral::remote_compute
