#include "remote_compute/running_requests.h"

#include <sys/eventfd.h>

namespace vestral::remote_compute {

RunningRequests::RunningRequests() : signal_(::eventfd(0, EFD_CLOEXEC)) {}

void RunningRequests::close() {
    closed_ = true;
    // Nobody reads the count, so the signal stays readable.
    if (signal_.valid()) (void)::eventfd_write(signal_.get(), 1);
}

}  // namespace vestral::remote_compute
