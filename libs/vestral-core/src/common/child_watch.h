#pragma once
// Watching a started child to its end within a time limit, reading both of its pipes meanwhile.
// The child's exit decides, not the pipes' end: a process the child started may hold them open
// after it, and one that closed them may run on.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "common/piped_spawn.h"

namespace vestral {

struct WatchedOutput {
    std::string bytes;  // at most the cap
    bool over_cap = false;  // the child wrote more; the rest was read and dropped
    std::optional<int> read_errno;  // why reading it stopped early
};

struct WatchedChild {
    int status = 0;
    bool timed_out = false;  // killed at the limit (and then reaped, unless it would not die)
    // Why the child's end could not be learnt; its status then means nothing.
    std::optional<int> wait_errno;
    WatchedOutput out;
    WatchedOutput err;
};

struct WatchLimits {
    std::chrono::milliseconds time;
    std::size_t out_cap = 0;
    std::size_t err_cap = 0;
};

// Reads the child's pipes until it exits or the limit passes, then reaps it; what an exited child
// wrote is read without waiting for the pipes' other writers. A child past its limit is killed.
// `group` is the one the child was started in: a child leading its own group is killed with that
// group, at the limit and after it exited, so nothing it started runs on unwatched.
WatchedChild watch_child(PipedChild child, ChildGroup group, const WatchLimits& limits);

}  // namespace vestral
