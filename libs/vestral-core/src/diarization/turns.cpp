#include "diarization/turns.h"

#include <algorithm>
#include <unordered_map>

namespace vestral::diarization {

std::optional<std::vector<SpeakerTurn>> speaker_turns(const FrameClusters& activity, const FrameGrid& grid, double duration,
                                                      const std::function<bool()>& keep_going, const TurnRules& rules) {
    // Frame after frame, each speaker's run so far and its turn before that run: only the speakers
    // heard are held, not every (speaker, frame) of a long file.
    struct Open {
        std::uint64_t first = 0, end = 0;  // the run's frames
        std::optional<SpeakerTurn> turn;
    };
    std::unordered_map<std::uint32_t, Open> open;
    std::vector<SpeakerTurn> out;
    const auto keep = [&](const SpeakerTurn& t) {
        if (t.end - t.start >= rules.min_turn) out.push_back(t);
    };
    const auto close_run = [&](std::uint32_t s, Open& o) {
        const SpeakerTurn run{s, std::clamp(grid.start_seconds(o.first), 0.0, duration), std::clamp(grid.end_seconds(o.end - 1), 0.0, duration)};
        if (o.turn && run.start - o.turn->end < rules.min_pause) {
            o.turn->end = run.end;
        } else {
            if (o.turn) keep(*o.turn);
            o.turn = run;
        }
    };
    for (std::uint64_t f = 0; f < activity.frames(); ++f) {
        if (!keep_going()) return std::nullopt;
        for (std::uint32_t s : activity.of(f)) {
            auto [it, fresh] = open.try_emplace(s);
            Open& o = it->second;
            if (!fresh && o.end == f) {
                ++o.end;
                continue;
            }
            if (!fresh) close_run(s, o);
            o.first = f;
            o.end = f + 1;
        }
    }
    for (auto& [s, o] : open) {
        close_run(s, o);
        keep(*o.turn);
    }
    // A speaker's turns came in order; turns starting together go by speaker.
    std::ranges::stable_sort(out, [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.start != b.start ? a.start < b.start : a.speaker < b.speaker; });
    return out;
}

}  // namespace vestral::diarization
