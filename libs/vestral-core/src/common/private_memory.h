#pragma once
// Tokens, keys and certificates a process holds stay out of core dumps, and other processes of
// the same user can no longer read its memory (ptrace, /proc/<pid>/mem and environ). Its own
// /proc/self entries stay open to it; a program it starts is dumpable again.

namespace vestral {

// False when the system refused.
bool keep_process_memory_private();

}  // namespace vestral
