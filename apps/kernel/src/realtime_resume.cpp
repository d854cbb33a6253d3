#include "realtime_resume.h"

#include <algorithm>

namespace vestral::kernel {
namespace {

// Device ids hold no line break.
std::string resume_key(const std::optional<std::string>& device, const std::string& session_id) {
    return device.value_or("") + '\n' + session_id;
}

}  // namespace

std::list<RealtimeResumeTable::Entry>::iterator RealtimeResumeTable::find(const std::string& key) {
    auto it = std::ranges::find(entries_, key, &Entry::key);
    if (it == entries_.end()) return it;
    entries_.splice(entries_.begin(), entries_, it);
    return entries_.begin();
}

RealtimeResumeTable::Resumed RealtimeResumeTable::begin(const std::optional<std::string>& device, const std::string& session_id) {
    std::string key = resume_key(device, session_id);
    std::lock_guard lock(mutex_);
    auto it = find(key);
    if (it == entries_.end()) {
        entries_.push_front({std::move(key), {}});
        if (entries_.size() > capacity_) entries_.pop_back();
        it = entries_.begin();
    }
    Resumed before = it->resumed;
    ++it->resumed.generation;
    return before;
}

void RealtimeResumeTable::record(const std::optional<std::string>& device, const std::string& session_id, uint64_t seq) {
    const std::string key = resume_key(device, session_id);
    std::lock_guard lock(mutex_);
    auto it = find(key);
    if (it != entries_.end()) it->resumed.last_seq = std::max(it->resumed.last_seq, seq);
}

}  // namespace vestral::kernel
