/*
 * Carries the caller's per-thread job state over to the actor thread and back out again. Capture
 * reads it on the calling thread; an EnteredJobContext swaps in the parts that are present and
 * keeps what they displaced until its destructor runs.
 */
#include "actors/job_context.h"

#include "ggml_runtime/runner_options.h"

namespace vestral::actors {

ActorJobContext capture_actor_job_context() {
    return {execution::current_native_execution_scope(), ggml_runtime::job_cancel_thread_local(), ggml_runtime::job_cpu_thread_override()};
}

EnteredJobContext::EnteredJobContext(ActorJobContext context) {
    if (context.scope) previous_scope_.emplace(execution::enter_native_execution_scope(std::move(*context.scope)));
    if (context.cancel_token) {
        // Copied before the move below, since the destructor must name the token it installed to
        // restore the previous one.
        installed_ = context.cancel_token;
        previous_token_ = ggml_runtime::swap_job_cancel_token(std::move(context.cancel_token));
    }
    // The outer optional records that a swap took place, the inner one the displaced value: if no
    // count was set before, the destructor still puts "none" back.
    if (context.cpu_threads) previous_cpu_threads_ = ggml_runtime::swap_job_cpu_thread_override(context.cpu_threads);
}

EnteredJobContext::~EnteredJobContext() {
    if (previous_cpu_threads_) ggml_runtime::swap_job_cpu_thread_override(*previous_cpu_threads_);
    if (installed_) ggml_runtime::restore_job_cancel_token(installed_, std::move(previous_token_));
    previous_scope_.reset();
}

std::optional<execution::MemoryLease> register_actor_lease(std::optional<execution::NativeExecutionScope> scope,
                                                           const std::optional<LeaseRegistration>& registration) {
    if (!scope || !registration) return std::nullopt;
    // Held until return, so both the ledger lookup and the registration happen inside the entered
    // scope.
    auto previous = execution::enter_native_execution_scope(std::move(*scope));
    auto ledger = execution::current_lease_ledger_handle();
    if (!ledger) return std::nullopt;
    return execution::register_memory_lease(*ledger, registration->identity, registration->slot);
}

}  // namespace vestral::actors
