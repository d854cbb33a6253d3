#include "diarization/turns.h"

#include <algorithm>

namespace vestral::diarization {

std::vector<SpeakerTurn> speaker_turns(std::span<const std::uint8_t> activity, std::uint32_t speakers, const FrameGrid& grid, double duration,
                                       const TurnRules& rules) {
    const std::size_t frames = activity.size() / speakers;
    std::vector<SpeakerTurn> out;
    for (std::uint32_t s = 0; s < speakers; ++s) {
        std::vector<SpeakerTurn> runs;
        for (std::size_t f = 0; f < frames;) {
            if (!activity[f * speakers + s]) {
                ++f;
                continue;
            }
            std::size_t end = f;
            while (end < frames && activity[end * speakers + s]) ++end;
            const SpeakerTurn run{s, std::clamp(grid.start_seconds(f), 0.0, duration), std::clamp(grid.end_seconds(end - 1), 0.0, duration)};
            if (!runs.empty() && run.start - runs.back().end < rules.min_pause) {
                runs.back().end = run.end;
            } else {
                runs.push_back(run);
            }
            f = end;
        }
        std::ranges::copy_if(runs, std::back_inserter(out), [&](const SpeakerTurn& t) { return t.end - t.start >= rules.min_turn; });
    }
    std::ranges::stable_sort(out, {}, &SpeakerTurn::start);
    return out;
}

}  // namespace vestral::diarization
