#pragma once
// One wait for a descriptor until a deadline, which a stop signal (a second descriptor that
// becomes readable) ends at once: the exit need not wait for a peer that does not answer.
#include <chrono>

namespace vestral::tls_stream {

using Clock = std::chrono::steady_clock;

enum class Wait { Ready, TimedOut, Stopped, Failed };

// Until `fd` has one of `events` or `deadline` passes (at once for a deadline already past);
// `stop_fd` is -1 for none. Failed leaves the cause in errno.
Wait wait_by(int fd, short events, Clock::time_point deadline, int stop_fd = -1);

}  // namespace vestral::tls_stream
