#pragma once
// When a worker may decode a partial again: after enough new audio, and never sooner than the
// last decode took to run, so a slow decoder decodes less often over more audio.
#include <chrono>
#include <cstdint>
#include <optional>

namespace vestral::streaming {

struct PartialCadence {
    std::optional<uint64_t> last_partial_end_ms;
    uint64_t min_interval_ms = 0;
    uint64_t first_partial_ms = 0;
    uint64_t last_partial_wall_ms = 0;

    // Whether audio received up to end_ms warrants a partial decode.
    bool due(uint64_t end_ms) const;
    // A successful decode of audio up to end_ms that took `elapsed`; the first of an utterance
    // never slows the next one.
    void record(uint64_t end_ms, std::chrono::steady_clock::duration elapsed);
};

}  // namespace vestral::streaming
