#pragma once
// live_session/threads:N: the kernel's live session on the trained tiny checkpoint.
namespace bench {

void register_live_session_benchmarks(bool smoke);

}  // namespace bench
