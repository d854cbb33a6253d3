#pragma once
// Turns in order of their starts, searched by the stretch of time they come near: a word looks at
// the turns around it, not at every turn of the file.
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "diarization/turns.h"

namespace vestral::diarization {

class TurnIndex {
public:
    // `turns` in order of their starts; it outlives the index.
    explicit TurnIndex(std::span<const SpeakerTurn> turns);

    // Every turn, in order, that starts at most `reach` seconds after `end` and ends at most `reach`
    // seconds before `start`: the others neither overlap [start, end] nor come within `reach` of it.
    void near(double start, double end, double reach, const std::function<void(const SpeakerTurn&)>& visit) const;

private:
    void walk(std::size_t node, std::size_t lo, std::size_t hi, double start, double end, double reach,
              const std::function<void(const SpeakerTurn&)>& visit) const;

    std::span<const SpeakerTurn> turns_;
    std::size_t leaves_ = 1;
    std::vector<double> latest_end_;  // per node of a binary tree over the turns, the latest end below it
};

}  // namespace vestral::diarization
