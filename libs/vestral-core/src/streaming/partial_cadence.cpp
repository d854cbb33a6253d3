/*
 * Measures in audio time whether another partial is due, from the end and cost of the last one.
 */
#include "streaming/partial_cadence.h"

#include <algorithm>

namespace vestral::streaming {

bool PartialCadence::due(uint64_t end_ms) const {
    if (!last_partial_end_ms) return end_ms >= first_partial_ms;
    const uint64_t fresh = end_ms > *last_partial_end_ms ? end_ms - *last_partial_end_ms : 0;
    // With a 150 ms interval and a last decode of 400 ms, 400 ms of new audio are needed.
    return fresh >= std::max(min_interval_ms, last_partial_wall_ms);
}

void PartialCadence::record(uint64_t end_ms, std::chrono::steady_clock::duration elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Must precede the assignment below: an empty last end marks the first decode, whose time is
    // not counted.
    last_partial_wall_ms = last_partial_end_ms && ms > 0 ? static_cast<uint64_t>(ms) : 0;
    last_partial_end_ms = end_ms;
}

}  // namespace vestral::streaming
