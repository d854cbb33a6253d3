/*
 * Keeps one list of entries ordered by use and a count of entries per device, which must change
 * together under the mutex that the public methods take. Lookups move what they find to the front,
 * so eviction can search from the back.
 */
#include "realtime_resume.h"

#include <algorithm>
#include <iterator>

namespace vestral::kernel {

std::list<RealtimeResumeTable::Entry>::iterator RealtimeResumeTable::find(const std::string& device, const std::string& session_id) {
    auto it = std::ranges::find_if(entries_, [&](const Entry& e) { return e.device == device && e.session_id == session_id; });
    if (it == entries_.end()) return it;
    // Splicing relinks the node without copying it, so iterators to it stay valid.
    entries_.splice(entries_.begin(), entries_, it);
    return entries_.begin();
}

// The least recently used entry of a device that holds the most.
void RealtimeResumeTable::forget_one() {
    std::size_t most = 0;
    for (const auto& [device, count] : held_) most = std::max(most, count);
    auto oldest = std::ranges::find_if(entries_.rbegin(), entries_.rend(), [&](const Entry& e) { return held_.at(e.device) == most; });
    // A reverse iterator's base is one element further on, so stepping once before taking it gives
    // the entry found.
    const auto victim = std::next(oldest).base();
    if (--held_.at(victim->device) == 0) held_.erase(victim->device);
    entries_.erase(victim);
}

RealtimeResumeTable::Resumed RealtimeResumeTable::begin(const std::optional<std::string>& device, const std::string& session_id) {
    const std::string owner = device.value_or("");
    std::lock_guard lock(mutex_);
    auto it = find(owner, session_id);
    if (it == entries_.end()) {
        entries_.push_front({owner, session_id, {}});
        ++held_[owner];
        if (entries_.size() > capacity_) forget_one();
        it = entries_.begin();
    }
    // Copied before the count rises: the first connection gets generation 0, the next 1.
    Resumed before = it->resumed;
    ++it->resumed.generation;
    return before;
}

void RealtimeResumeTable::record(const std::optional<std::string>& device, const std::string& session_id, uint64_t seq) {
    std::lock_guard lock(mutex_);
    auto it = find(device.value_or(""), session_id);
    // A late, lower number never moves the mark back, and an id already forgotten is not added
    // again.
    if (it != entries_.end()) it->resumed.last_seq = std::max(it->resumed.last_seq, seq);
}

}  // namespace vestral::kernel
