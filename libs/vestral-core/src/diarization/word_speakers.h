#pragma once
// A transcript's segments given their speakers from the turns: each word takes the speaker whose
// turns it overlaps most (the nearest turn's within half a second when it overlaps none, else the
// speaker of the word before it, or after it), and a segment splits where its words' speaker
// changes, each part timed by its first and last word. A segment without words takes the speaker it
// overlaps most as a whole, by the same rules.
#include <span>
#include <string>
#include <vector>

#include "config/transcript.h"
#include "diarization/turns.h"

namespace vestral::diarization {

inline constexpr double kNearestTurnSeconds = 0.5;

// `turns` in order of their starts; `labels[s]` names speaker s in the speaker fields; without turns
// the segments stay as they are.
std::vector<config::Segment> assign_speakers(std::vector<config::Segment> segments, std::span<const SpeakerTurn> turns,
                                             std::span<const std::string> labels);

}  // namespace vestral::diarization
