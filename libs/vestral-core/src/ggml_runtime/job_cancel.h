#pragma once
// The job cancel token: a shared flag that travels with a job and is installed in a per-thread
// slot on whatever thread runs the job. Readers never set it; its owner may, from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace vestral::ggml_runtime {

struct JobCancelFlag {
    std::atomic<uint8_t> flag{0};
};
using JobCancelToken = std::shared_ptr<JobCancelFlag>;

JobCancelToken new_job_cancel_token();
void request_cancel(const JobCancelToken& token);
bool cancel_requested(const JobCancelToken& token);

// A new reference to the token in the calling thread's slot, or none.
JobCancelToken job_cancel_thread_local();
// Puts the token into the slot and hands back what was there.
JobCancelToken swap_job_cancel_token(JobCancelToken token);
// Restores `previous` when the slot still holds `expected` (the same instance); true when it did.
bool restore_job_cancel_token(const JobCancelToken& expected, JobCancelToken previous);

// Installs a job's token for the duration of a job body; a job without a token leaves the slot alone.
class JobCancelTokenGuard {
public:
    explicit JobCancelTokenGuard(JobCancelToken token);
    ~JobCancelTokenGuard();
    JobCancelTokenGuard(const JobCancelTokenGuard&) = delete;
    JobCancelTokenGuard& operator=(const JobCancelTokenGuard&) = delete;

private:
    JobCancelToken expected_;
    JobCancelToken previous_;
};

// The abort callback handed to ggml: true when the flag byte is set.
bool graph_abort_requested(void* flag);

}  // namespace vestral::ggml_runtime
