#pragma once
// live_session/<pack>/threads:N/frame_ms:F: the kernel's live session on the trained tiny
// checkpoint or on random weights at base's shape.
namespace bench {

void register_live_session_benchmarks(bool smoke);

}  // namespace bench
