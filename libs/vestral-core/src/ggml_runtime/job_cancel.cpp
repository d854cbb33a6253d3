/*
 * Shares a cancel flag through tokens and keeps the running job's token in a slot of each thread.
 * The guard swaps its token in, and its destructor puts the earlier one back if the slot still
 * holds the guard's own.
 */
#include "ggml_runtime/job_cancel.h"

namespace vestral::ggml_runtime {

namespace {
thread_local JobCancelToken t_cancel_slot;
}

JobCancelToken new_job_cancel_token() { return std::make_shared<JobCancelFlag>(); }

void request_cancel(const JobCancelToken& token) {
    if (token) token->flag.store(1, std::memory_order_relaxed);
}

bool cancel_requested(const JobCancelToken& token) {
    return token && token->flag.load(std::memory_order_relaxed) != 0;
}

JobCancelToken job_cancel_thread_local() { return t_cancel_slot; }

JobCancelToken swap_job_cancel_token(JobCancelToken token) {
    JobCancelToken previous = std::move(t_cancel_slot);
    t_cancel_slot = std::move(token);
    return previous;
}

bool restore_job_cancel_token(const JobCancelToken& expected, JobCancelToken previous) {
    // An empty slot never matches, even against an empty `expected`.
    if (t_cancel_slot && t_cancel_slot == expected) {
        t_cancel_slot = std::move(previous);
        return true;
    }
    return false;  // a later installation survives; `previous` is released here
}

JobCancelTokenGuard::JobCancelTokenGuard(JobCancelToken token) : expected_(std::move(token)) {
    if (expected_) previous_ = swap_job_cancel_token(expected_);
}

JobCancelTokenGuard::~JobCancelTokenGuard() {
    if (expected_) (void)restore_job_cancel_token(expected_, std::move(previous_));
}

// `flag` must point at the atomic byte itself, not at a token. Null reads as not cancelled.
bool graph_abort_requested(void* flag) {
    return flag != nullptr && static_cast<std::atomic<uint8_t>*>(flag)->load(std::memory_order_relaxed) != 0;
}

}  // namespace vestral::ggml_runtime
