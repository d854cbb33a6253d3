#include "diarization/turns.h"

#include <algorithm>

namespace vestral::diarization {

std::vector<SpeakerTurn> speaker_turns(const FrameClusters& activity, const FrameGrid& grid, double duration, const TurnRules& rules) {
    // Every (speaker, frame) it is active in, by speaker and then frame: each speaker's runs in turn.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> heard;
    for (std::uint64_t f = 0; f < activity.frames(); ++f) {
        for (std::uint32_t s : activity.of(f)) heard.emplace_back(s, f);
    }
    std::ranges::sort(heard);
    std::vector<SpeakerTurn> out;
    std::vector<SpeakerTurn> runs;
    for (std::size_t i = 0; i < heard.size();) {
        const std::uint32_t s = heard[i].first;
        runs.clear();
        while (i < heard.size() && heard[i].first == s) {
            const std::uint64_t f = heard[i].second;
            std::uint64_t end = f + 1;
            for (++i; i < heard.size() && heard[i].first == s && heard[i].second == end; ++i) ++end;
            const SpeakerTurn run{s, std::clamp(grid.start_seconds(f), 0.0, duration), std::clamp(grid.end_seconds(end - 1), 0.0, duration)};
            if (!runs.empty() && run.start - runs.back().end < rules.min_pause) {
                runs.back().end = run.end;
            } else {
                runs.push_back(run);
            }
        }
        std::ranges::copy_if(runs, std::back_inserter(out), [&](const SpeakerTurn& t) { return t.end - t.start >= rules.min_turn; });
    }
    std::ranges::stable_sort(out, {}, &SpeakerTurn::start);
    return out;
}

}  // namespace vestral::diarization
