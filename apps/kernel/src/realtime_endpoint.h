#pragma once
// The realtime WebSocket endpoint and the bounds of one connection: the largest message it reads
// and its session's queues.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vestral::kernel {

inline constexpr std::string_view kRealtimePath = "/v1/audio/realtime";

struct RealtimeLimits {
    std::size_t max_message_bytes = 64 * 1024;
    uint64_t max_queued_audio_frames = 64;
    uint64_t max_queued_events = 256;
};

}  // namespace vestral::kernel
