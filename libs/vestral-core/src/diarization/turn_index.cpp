/*
 * Keeps a binary tree of latest ends over turns sorted by start, so a search can skip whole groups
 * of turns. Node 1 is the root and node n has children 2n and 2n + 1.
 */
#include "diarization/turn_index.h"

#include <algorithm>
#include <limits>

namespace vestral::diarization {

TurnIndex::TurnIndex(std::span<const SpeakerTurn> turns) : turns_(turns) {
    while (leaves_ < turns.size()) leaves_ *= 2;
    // With 5 turns there are 8 leaves, and turn i sits at 8 + i. The spare leaves hold minus
    // infinity, so they never raise a parent's maximum.
    latest_end_.assign(2 * leaves_, -std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < turns.size(); ++i) latest_end_[leaves_ + i] = turns[i].end;
    for (std::size_t n = leaves_ - 1; n > 0; --n) latest_end_[n] = std::max(latest_end_[2 * n], latest_end_[2 * n + 1]);
}

void TurnIndex::near(double start, double end, double reach, const std::function<void(const SpeakerTurn&)>& visit) const {
    walk(1, 0, leaves_, start, end, reach, visit);
}

void TurnIndex::walk(std::size_t node, std::size_t lo, std::size_t hi, double start, double end, double reach,
                     const std::function<void(const SpeakerTurn&)>& visit) const {
    // Every turn below starts no earlier than the first one, and ends no later than the latest end.
    if (lo >= turns_.size() || turns_[lo].start - end > reach || start - latest_end_[node] > reach) return;
    if (hi - lo == 1) {
        visit(turns_[lo]);
        return;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    // Left before right, so turns are visited in order of their starts.
    walk(2 * node, lo, mid, start, end, reach, visit);
    walk(2 * node + 1, mid, hi, start, end, reach, visit);
}

}  // namespace vestral::diarization
