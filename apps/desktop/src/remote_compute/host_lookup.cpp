/*
 * Runs a blocking host look-up on a detached thread and waits for it on an eventfd, so that a
 * deadline or a stop descriptor can end the wait. The answer itself travels through a promise; the
 * eventfd only says that it is there. A failed look-up sits in the inner result, an abandoned wait
 * in the outer one.
 */
#include "remote_compute/host_lookup.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "common/io_error.h"
#include "common/unique_fd.h"

namespace vestral::remote_compute {

LookupResult system_host_lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0) {
        return std::unexpected(std::string(gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, freeaddrinfo);
    std::vector<SocketAddress> found;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        // A longer address would overrun the copy below, so it is passed over; the list may
        // therefore come back empty without an error.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        found.push_back(address);
    }
    return found;
}

std::expected<LookupResult, tls_stream::Wait> lookup_by(const HostLookup& lookup, const std::string& host, std::uint16_t port,
                                                        tls_stream::Clock::time_point deadline, int stop_fd) {
    // Raised once the answer is there, so that one wait watches for it and for the stop together.
    auto answered = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC));
    if (!answered->valid()) return LookupResult(std::unexpected(IoError::last().to_string()));
    std::promise<LookupResult> promise;
    std::future<LookupResult> answer = promise.get_future();
    // The thread owns all it uses, so it may outlive a caller that stopped waiting.
    std::thread([promise = std::move(promise), answered, lookup, host, port]() mutable {
        promise.set_value(lookup(host, port));
        (void)::eventfd_write(answered->get(), 1);
    }).detach();
    // The wait must come before get(), which knows no deadline. The thread sets the promise before
    // it raises the eventfd, so after Ready get() returns at once.
    if (const tls_stream::Wait waited = tls_stream::wait_by(answered->get(), POLLIN, deadline, stop_fd); waited != tls_stream::Wait::Ready) {
        return std::unexpected(waited);
    }
    return answer.get();
}

}  // namespace vestral::remote_compute
