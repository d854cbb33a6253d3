#include "remote_compute/host_lookup.h"

#include <netdb.h>

#include <cstring>
#include <future>
#include <memory>
#include <thread>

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
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        found.push_back(address);
    }
    return found;
}

std::optional<LookupResult> lookup_by(const HostLookup& lookup, const std::string& host, std::uint16_t port,
                                      std::chrono::steady_clock::time_point deadline) {
    std::promise<LookupResult> promise;
    std::future<LookupResult> answer = promise.get_future();
    // The thread owns all it uses, so it may outlive a caller that stopped waiting.
    std::thread([promise = std::move(promise), lookup, host, port]() mutable { promise.set_value(lookup(host, port)); }).detach();
    if (answer.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

}  // namespace vestral::remote_compute
