#pragma once
// The transcriptions that are running, filed under the id the client chose, with their
// progress and their pause and cancel requests. A paired device reaches only the jobs it filed,
// as if no other ran: each device's ids are its own, so one may use an id another runs under.
// The operator and the local application (no device) reach every job, their own first.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/recent_ids.h"
#include "ggml_runtime/job_cancel.h"

namespace vestral::kernel {

enum class JobState { Running, Paused, Canceled };
std::string_view job_state_name(JobState state);

struct JobProgress {
    JobState state = JobState::Running;
    std::optional<std::string> phase;
    uint64_t done = 0;
    uint64_t total = 0;
    std::optional<std::string> stage;  // a named stage of the run, counted in units
};

class TranscriptionJobs {
public:
    using Clock = std::chrono::steady_clock;
    // How long a cancel of an id not filed yet is kept for the upload coming under it (a large
    // file from a remote client may take minutes to arrive), and an ended job's id remembered.
    static constexpr std::chrono::minutes kEarlyCancelKeptFor{10};

    explicit TranscriptionJobs(std::function<Clock::time_point()> clock = Clock::now) : clock_(std::move(clock)) {}

    // The key a job of `device` under `id` is filed under, which its run reports to: the id
    // itself for no device.
    static std::string key(const std::optional<std::string>& device, const std::string& id);

    // Files a job of `device`; false when `device` already runs one under the id. Canceling the
    // job sets `cancel`. A cancel of the id kept for `device` files it canceled: the client
    // canceled the upload before it was all read, or before it even began to arrive.
    bool begin(const std::string& id, ggml_runtime::JobCancelToken cancel = nullptr, std::optional<std::string> device = std::nullopt);
    // The run's side, by the job's key.
    void finish(const std::string& key);
    // `stage` names the stage of a staged run the phase belongs to.
    void report(const std::string& key, std::string phase, uint64_t done, uint64_t total, std::optional<std::string> stage = std::nullopt);
    // The phase and the stage both `stage`, `done` of `total` units.
    void report_stage(const std::string& key, std::string stage, uint64_t done, uint64_t total);
    // The id and progress of the job filed under `key`.
    std::optional<std::pair<std::string, JobProgress>> filed(const std::string& key) const;

    // `device` asks: none for the operator and the local application.
    std::optional<JobProgress> progress(const std::string& id, const std::optional<std::string>& device = std::nullopt) const;
    // The job that began last, if any runs.
    std::optional<std::pair<std::string, JobProgress>> latest(const std::optional<std::string>& device = std::nullopt) const;
    // The state after the request, none for an unknown id. A canceled job stays canceled. A
    // cancel of an id unknown to `device` is kept for a while, for `begin`, unless a job of
    // `device` just ended under it: the cancel was meant for that one and came too late.
    std::optional<JobState> control(const std::string& id, JobState requested, const std::optional<std::string>& device = std::nullopt);

private:
    void update(const std::string& key, std::string phase, uint64_t done, uint64_t total, std::optional<std::string> stage);
    struct Job {
        JobProgress progress;
        uint64_t order = 0;
        ggml_runtime::JobCancelToken cancel;
        std::string id;
        std::optional<std::string> device;  // the paired device that filed it
    };
    using Jobs = std::map<std::string, Job, std::less<>>;  // by key
    // The job under `id` that `device` reaches, or the end.
    Jobs::iterator reached(const std::string& id, const std::optional<std::string>& device);
    Jobs::const_iterator reached(const std::string& id, const std::optional<std::string>& device) const;

    std::function<Clock::time_point()> clock_;
    mutable std::mutex mutex_;
    Jobs jobs_;
    uint64_t next_order_ = 0;
    // The ids each caller (a paired device, or "" for none) canceled early or ended lately: one
    // caller's ids never push another's out. A caller is dropped once it holds none.
    using RecentIdsOf = std::map<std::string, RecentIds, std::less<>>;
    static RecentIds& of(RecentIdsOf& callers, const std::optional<std::string>& device);
    void forget_idle_callers(Clock::time_point now);
    RecentIdsOf early_cancels_;
    RecentIdsOf ended_;
};

// The kernel process's jobs.
TranscriptionJobs& transcription_jobs();

// Waits while the job filed under `job_key` is paused; false once it is canceled (by its id or its token).
bool wait_while_paused(const std::optional<std::string>& job_key, const ggml_runtime::JobCancelToken& cancel);
// Called once each time a run begins to hold on its pause, with the progress it holds at; none by
// default. The tests' kernel prints it: a test cannot see otherwise when a pause has taken hold.
using HoldObserver = void (*)(const std::string& job_id, const JobProgress& held);
void observe_holds(HoldObserver observer);

// The progress reply; the idle record when no job is given.
std::string progress_json(const std::optional<JobProgress>& progress);

}  // namespace vestral::kernel
