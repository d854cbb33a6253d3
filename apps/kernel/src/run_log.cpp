/*
 * Keeps the latest finished runs in memory and writes them out as JSON; recording, reading and
 * clearing take the same mutex, so they may come from different threads.
 */
#include "run_log.h"

#include "json/writer.h"

namespace vestral::kernel {

void RunLog::record(std::string_view kind, bool success) {
    std::lock_guard lock(mutex_);
    runs_.push_front(FinishedRun{std::string(kind), success});
    // Each call adds one run, so dropping one restores the bound.
    if (runs_.size() > capacity_) runs_.pop_back();
}

std::string RunLog::json() const {
    std::lock_guard lock(mutex_);
    json::Writer w;
    w.begin_object();
    w.key("data");
    w.begin_array();
    for (const auto& run : runs_) {
        w.begin_object();
        w.key("kind");
        w.string(run.kind);
        w.key("success");
        w.boolean(run.success);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

void RunLog::clear() {
    std::lock_guard lock(mutex_);
    runs_.clear();
}

}  // namespace vestral::kernel
