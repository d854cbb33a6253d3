#pragma once
// The realtime WebSocket endpoint and the bounds of one connection: the largest message it reads,
// the pongs around messages and its session's queues.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vestral::kernel {

inline constexpr std::string_view kRealtimePath = "/v1/audio/realtime";

struct RealtimeLimits {
    std::size_t max_message_bytes = 64 * 1024;
    uint64_t max_queued_audio_frames = 64;
    uint64_t max_queued_events = 256;
    // Pongs read between two whole messages: one needs no answer, so a client that sends nothing
    // else would be read at the network's pace until the idle limit. Pings are held back by their
    // pongs, which the client must read.
    std::size_t max_pongs_per_message = 4096;
};

}  // namespace vestral::kernel
