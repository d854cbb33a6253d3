/*
 * Keeps one mutex-guarded table that request handlers, job workers and control calls share. A job
 * enters through begin, its run reports by key, and finish takes it out; control only changes the
 * state and sets the cancel token, which the run notices when it next checks, for instance in
 * wait_while_paused. Two lists of recent ids per caller tie begin, finish and control together, so
 * that a cancel arriving before its job can still take effect.
 */
#include "transcription_jobs.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "json/writer.h"

namespace vestral::kernel {

std::string_view job_state_name(JobState state) {
    switch (state) {
        case JobState::Paused:
            return "paused";
        case JobState::Canceled:
            return "canceled";
        case JobState::Running:
            break;
    }
    return "running";
}

// Device ids hold no line break.
std::string TranscriptionJobs::key(const std::optional<std::string>& device, const std::string& id) {
    return device ? *device + '\n' + id : id;
}

// A remembered cancel reaches only the jobs of the device that sent it (none: the operator's and
// the local application's), and only that device's ended jobs make it late.
RecentIds& TranscriptionJobs::of(RecentIdsOf& callers, const std::optional<std::string>& device) {
    // Even a mere lookup adds an empty list for a new caller, so the methods that use this call
    // forget_idle_callers afterwards.
    return callers.try_emplace(device.value_or(""), kEarlyCancelKeptFor).first->second;
}

// Called with the mutex held. It may erase a list that `of` returned, so no such reference may be
// used after it.
void TranscriptionJobs::forget_idle_callers(Clock::time_point now) {
    for (RecentIdsOf* callers : {&early_cancels_, &ended_}) {
        for (auto it = callers->begin(); it != callers->end();) it = it->second.empty(now) ? callers->erase(it) : std::next(it);
    }
}

TranscriptionJobs::Jobs::const_iterator TranscriptionJobs::reached(const std::string& id, const std::optional<std::string>& device) const {
    auto own = jobs_.find(key(device, id));
    // With a device the search ends here, found or not, so another device's job is never returned.
    if (own != jobs_.end() || device) return own;
    // No device: a paired device's job under the id, the newest when several run under it.
    auto newest = jobs_.end();
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (it->second.id == id && (newest == jobs_.end() || it->second.order > newest->second.order)) newest = it;
    }
    return newest;
}

TranscriptionJobs::Jobs::iterator TranscriptionJobs::reached(const std::string& id, const std::optional<std::string>& device) {
    // The const search yields a const iterator; looking its key up again gives one that can modify
    // the job.
    auto found = std::as_const(*this).reached(id, device);
    return found == jobs_.cend() ? jobs_.end() : jobs_.find(found->first);
}

bool TranscriptionJobs::begin(const std::string& id, ggml_runtime::JobCancelToken cancel, std::optional<std::string> device) {
    // Read before locking, so the clock passed in never runs under the mutex.
    const Clock::time_point now = clock_();
    std::lock_guard lock(mutex_);
    // Filed when the request is queued; the worker that takes it reports its phases.
    auto [it, filed] = jobs_.emplace(key(device, id), Job{JobProgress{.phase = "queued"}, next_order_++, std::move(cancel), id, device});
    // The job already filed is left as it was. The order number is used up all the same, but
    // orders are only compared, so a gap does no harm.
    if (!filed) return false;
    of(ended_, device).take(id, now);
    const bool canceled_early = of(early_cancels_, device).take(id, now).has_value();
    forget_idle_callers(now);
    // The job stays filed and begin still returns true: the caller learns of the cancel from the
    // token or the state, not from the result.
    if (canceled_early) {
        it->second.progress.state = JobState::Canceled;
        if (it->second.cancel) ggml_runtime::request_cancel(it->second.cancel);
    }
    return true;
}

void TranscriptionJobs::finish(const std::string& key) {
    const Clock::time_point now = clock_();
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(key);
    if (it == jobs_.end()) return;
    // Noted under the same lock as the erase, so a cancel finds either the job or its ended id,
    // never a gap between them. It must come first, as it reads the entry.
    of(ended_, it->second.device).add(it->second.id, now);
    forget_idle_callers(now);
    jobs_.erase(it);
}

void TranscriptionJobs::report(const std::string& key, std::string phase, uint64_t done, uint64_t total, std::optional<std::string> stage) {
    update(key, std::move(phase), done, total, std::move(stage));
}

void TranscriptionJobs::report_stage(const std::string& key, std::string stage, uint64_t done, uint64_t total) {
    // Copied for both arguments: moving it into one could leave the other empty, as their
    // evaluation order is not fixed.
    update(key, stage, done, total, stage);
}

std::optional<std::pair<std::string, JobProgress>> TranscriptionJobs::filed(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(key);
    if (it == jobs_.end()) return std::nullopt;
    return std::make_pair(it->second.id, it->second.progress);
}

// One lock covers all four fields, so a reader never sees a new phase with old counts. The state
// is left alone, so a report cannot undo a pause or cancel; a report without a stage clears the
// last one.
void TranscriptionJobs::update(const std::string& key, std::string phase, uint64_t done, uint64_t total, std::optional<std::string> stage) {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(key);
    if (it == jobs_.end()) return;
    it->second.progress.phase = std::move(phase);
    it->second.progress.done = done;
    it->second.progress.total = total;
    it->second.progress.stage = std::move(stage);
}

std::optional<JobProgress> TranscriptionJobs::progress(const std::string& id, const std::optional<std::string>& device) const {
    std::lock_guard lock(mutex_);
    auto it = reached(id, device);
    if (it == jobs_.end()) return std::nullopt;
    return it->second.progress;
}

std::optional<std::pair<std::string, JobProgress>> TranscriptionJobs::latest(const std::optional<std::string>& device) const {
    std::lock_guard lock(mutex_);
    const std::pair<const std::string, Job>* newest = nullptr;
    for (const auto& entry : jobs_) {
        if ((!device || entry.second.device == device) && (!newest || entry.second.order > newest->second.order)) newest = &entry;
    }
    if (!newest) return std::nullopt;
    // Copied while the lock is held, since the pointer is good only as long as the entry stays in
    // the table.
    return std::make_pair(newest->second.id, newest->second.progress);
}

std::optional<JobState> TranscriptionJobs::control(const std::string& id, JobState requested, const std::optional<std::string>& device) {
    const Clock::time_point now = clock_();
    std::lock_guard lock(mutex_);
    auto it = reached(id, device);
    // A pause or resume of an unknown id leaves no trace; only a cancel can be kept.
    if (it == jobs_.end()) {
        // Its upload may still be on its way: the job is filed only once the whole form is read.
        if (requested == JobState::Canceled && !of(ended_, device).contains(id, now)) of(early_cancels_, device).add(id, now);
        forget_idle_callers(now);
        return std::nullopt;
    }
    // A resume sent after a cancel changes nothing and gets Canceled back.
    if (it->second.progress.state != JobState::Canceled) it->second.progress.state = requested;
    if (it->second.progress.state == JobState::Canceled && it->second.cancel) ggml_runtime::request_cancel(it->second.cancel);
    return it->second.progress.state;
}

TranscriptionJobs& transcription_jobs() {
    static TranscriptionJobs jobs;
    return jobs;
}

namespace {
// Atomic because it can be set while runs on other threads read it.
std::atomic<HoldObserver> hold_observer{nullptr};
}  // namespace

void observe_holds(HoldObserver observer) { hold_observer = observer; }

// The token is checked first, so a run without a job key can be canceled too. The table is polled,
// so a resume is noticed after about 50 ms; a job no longer filed does not hold the run.
bool wait_while_paused(const std::optional<std::string>& job_key, const ggml_runtime::JobCancelToken& cancel) {
    for (bool told = false;; told = true) {
        if (ggml_runtime::cancel_requested(cancel)) return false;
        if (!job_key) return true;
        auto job = transcription_jobs().filed(*job_key);
        if (!job || job->second.state == JobState::Running) return true;
        if (job->second.state == JobState::Canceled) return false;
        // Only the first pass can tell the observer, and it works on a copy, with the table
        // unlocked.
        if (HoldObserver observer = hold_observer; !told && observer) observer(job->first, job->second);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string progress_json(const std::optional<JobProgress>& progress) {
    JobProgress shown = progress.value_or(JobProgress{});
    json::Writer w;
    w.begin_object();
    w.key("phase");
    if (shown.phase) {
        w.string(*shown.phase);
    } else {
        w.null();
    }
    // A total of 0 gives 0 instead of a division by zero; 1 of 4 gives 0.25.
    const double fraction = shown.total > 0 ? static_cast<double>(shown.done) / static_cast<double>(shown.total) : 0.0;
    w.key("fraction");
    w.f64(fraction);
    w.key("done");
    w.u64(shown.done);
    w.key("total");
    w.u64(shown.total);
    if (shown.stage) {
        w.key("stage");
        w.string(*shown.stage);
        w.key("stage_fraction");  // a stage counts the same units under the stage's names
        w.f64(fraction);
        w.key("completed_units");
        w.u64(shown.done);
        w.key("total_units");
        w.u64(shown.total);
    }
    // The default record's state is Running, so writing it with no job given would report a run
    // that does not exist.
    if (progress) {
        w.key("state");
        w.string(job_state_name(shown.state));
    }
    w.end_object();
    return w.take();
}

}  // namespace vestral::kernel
