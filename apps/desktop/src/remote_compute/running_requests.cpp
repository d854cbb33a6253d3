#include "remote_compute/running_requests.h"

#include <poll.h>
#include <sys/eventfd.h>

namespace vestral::remote_compute {

RunningRequests::RunningRequests() : signal_(::eventfd(0, EFD_CLOEXEC)) {}

void RunningRequests::close() {
    closed_ = true;
    // Nobody reads the count, so the signal stays readable.
    if (signal_.valid()) (void)::eventfd_write(signal_.get(), 1);
}

void RunningRequests::reopen() {
    if (!closed_.exchange(false) || !signal_.valid()) return;
    // Reads the count back to zero, so the signal is no longer readable.
    pollfd readable{signal_.get(), POLLIN, 0};
    eventfd_t count = 0;
    if (::poll(&readable, 1, 0) == 1) (void)::eventfd_read(signal_.get(), &count);
}

}  // namespace vestral::remote_compute
