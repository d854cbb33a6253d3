#pragma once
// The requests to the paired server in flight, pairing's included. A result may take half an hour
// to come and each wait of a request seconds, while the exit waits for every running command: at
// exit one signal is raised that every wait of a request (the look-up, the connect, the TLS
// handshake, each send and each read) watches beside its own, so each ends at once, and a request
// that begins later is refused.
#include <atomic>
#include <string_view>

#include "common/unique_fd.h"

namespace vestral::remote_compute {

inline constexpr std::string_view kRequestsEndedText = "The remote request was ended: Vestral is quitting.";

class RunningRequests {
public:
    RunningRequests();
    RunningRequests(const RunningRequests&) = delete;
    RunningRequests& operator=(const RunningRequests&) = delete;

    // Readable once closed; -1 when the system had no descriptor to spare, and then a request sees
    // the closing only between its steps.
    int signal() const { return signal_.get(); }
    bool closed() const { return closed_.load(); }
    // At exit: cuts off every running request and refuses later ones.
    void close();
    // The run goes on after all: requests that begin from now on run again.
    void reopen();

private:
    UniqueFd signal_;
    std::atomic<bool> closed_{false};
};

}  // namespace vestral::remote_compute
