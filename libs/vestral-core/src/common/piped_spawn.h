#pragma once
// Starting a child process: standard input on /dev/null, its output where the caller says, in
// the process group and with the parent link the caller asks for.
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

// Where a child's output goes (descriptors of this process, -1 for /dev/null), its group, its link.
struct ChildSetup {
    int out = -1;
    int err = -1;
    ChildGroup group = ChildGroup::Own;
    ParentLink link = ParentLink::Outlives;
};

// Starts `exe` with `argv` and `envp` as `setup` says: its pid, or the errno value of the step
// that failed (the exec's included).
std::expected<pid_t, int> spawn_child(const char* exe, char* const argv[], char* const envp[], const ChildSetup& setup);

// The same with the output on two pipes this process reads.
std::expected<PipedChild, int> spawn_piped(const char* exe, char* const argv[], char* const envp[],
                                           ChildGroup group = ChildGroup::Own, ParentLink link = ParentLink::Outlives);

}  // namespace vestral
