#pragma once
#include <cstdint>
#include <functional>

namespace vestral::kernel {

// Calls `on_gone` once, from a watcher thread, when the process `parent_pid` no longer exists
// (checked twice a second; a parent that is also ours is covered at once by the death signal).
void watch_parent_process(uint32_t parent_pid, std::function<void()> on_gone);

}  // namespace vestral::kernel
