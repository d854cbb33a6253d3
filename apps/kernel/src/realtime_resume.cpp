#include "realtime_resume.h"

#include <algorithm>

namespace vestral::kernel {

std::list<RealtimeResumeTable::Entry>::iterator RealtimeResumeTable::find(const std::string& session_id) {
    auto it = std::ranges::find(entries_, session_id, &Entry::session_id);
    if (it == entries_.end()) return it;
    entries_.splice(entries_.begin(), entries_, it);
    return entries_.begin();
}

RealtimeResumeTable::Resumed RealtimeResumeTable::begin(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    auto it = find(session_id);
    if (it == entries_.end()) {
        entries_.push_front({session_id, {}});
        if (entries_.size() > capacity_) entries_.pop_back();
        it = entries_.begin();
    }
    Resumed before = it->resumed;
    ++it->resumed.generation;
    return before;
}

void RealtimeResumeTable::record(const std::string& session_id, uint64_t seq) {
    std::lock_guard lock(mutex_);
    auto it = find(session_id);
    if (it != entries_.end()) it->resumed.last_seq = std::max(it->resumed.last_seq, seq);
}

}  // namespace vestral::kernel
