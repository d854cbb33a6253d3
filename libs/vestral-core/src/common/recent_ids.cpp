/*
 * Keeps ids in a deque ordered by time added, so expired ones leave from the front alone. Each
 * public call drops those first, and the order holds only while callers pass a `now` that never
 * goes backwards.
 */
#include "common/recent_ids.h"

#include <algorithm>

namespace vestral {

void RecentIds::forget_old(Clock::time_point now) {
    while (!ids_.empty() && now - ids_.front().second >= kept_for_) ids_.pop_front();
}

void RecentIds::add(std::string id, Clock::time_point now) {
    forget_old(now);
    // Removing an earlier entry first keeps ids unique, and re-adding one to a full list then
    // pushes out no other.
    take(id, now);
    if (ids_.size() == max_ids_) ids_.pop_front();
    ids_.emplace_back(std::move(id), now);
}

bool RecentIds::contains(std::string_view id, Clock::time_point now) {
    forget_old(now);
    return std::ranges::any_of(ids_, [id](const auto& entry) { return entry.first == id; });
}

std::optional<RecentIds::Clock::time_point> RecentIds::take(std::string_view id, Clock::time_point now) {
    forget_old(now);
    const auto it = std::ranges::find_if(ids_, [id](const auto& entry) { return entry.first == id; });
    if (it == ids_.end()) return std::nullopt;
    const Clock::time_point added = it->second;
    ids_.erase(it);
    return added;
}

bool RecentIds::empty(Clock::time_point now) {
    forget_old(now);
    return ids_.empty();
}

}  // namespace vestral
