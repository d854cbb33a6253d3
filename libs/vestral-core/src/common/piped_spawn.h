#pragma once
// Starting a helper process whose output this process reads.
#include <sys/types.h>

#include <expected>

#include "common/unique_fd.h"

namespace vestral {

struct PipedChild {
    pid_t pid = -1;
    UniqueFd out;  // the child's standard output
    UniqueFd err;  // the child's standard error
};

// Own: the child leads a process group of its own, so a kill of the group takes whatever it
// started with it. Caller: it stays in this process's group, so whoever ends that group (a
// cancel of this process) ends the child too.
enum class ChildGroup { Own, Caller };

// Ends: the child is killed when the thread that started it ends, or its whole process, even by
// SIGKILL; a child whose limit only its parent enforces must not run on alone. Outlives: no link.
enum class ParentLink { Outlives, Ends };

// Starts `exe` with `argv` and `envp`, its standard input on /dev/null and its output on two
// pipes. The error is the errno value.
std::expected<PipedChild, int> spawn_piped(const char* exe, char* const argv[], char* const envp[],
                                           ChildGroup group = ChildGroup::Own, ParentLink link = ParentLink::Outlives);

}  // namespace vestral
