#pragma once
// Speaker turns from per-frame speaker activity: each speaker's runs of active frames, a gap shorter
// than the shortest pause closed, then turns shorter than the shortest turn dropped, in order of
// their starts.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "diarization/frame_clusters.h"
#include "diarization/frame_grid.h"

namespace vestral::diarization {

struct SpeakerTurn {
    std::uint32_t speaker = 0;
    double start = 0, end = 0;  // seconds
    bool operator==(const SpeakerTurn&) const = default;
};

struct TurnRules {
    // Seconds; a shorter gap between two turns of a speaker joins them: a speaker pausing inside a
    // sentence keeps the turn.
    double min_pause = 0.5;
    double min_turn = 0.1;   // seconds; a shorter turn is dropped
};

// Turns of the clusters `activity` holds; times are kept inside [0, duration]. None once
// `keep_going`, asked before each frame, says stop.
std::optional<std::vector<SpeakerTurn>> speaker_turns(const FrameClusters& activity, const FrameGrid& grid, double duration,
                                                      const std::function<bool()>& keep_going, const TurnRules& rules = {});

}  // namespace vestral::diarization
