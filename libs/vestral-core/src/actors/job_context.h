#pragma once
// The caller's execution scope, job cancel token and job CPU thread count, captured on one thread
// and entered on the actor thread for exactly the length of a build or a job.
#include <cstdint>
#include <optional>

#include "execution/native_execution_scope.h"
#include "ggml_runtime/job_cancel.h"
#include "memory_admission/memory_lease_ledger.h"
#include "memory_admission/resource_identity.h"

namespace vestral::actors {

struct ActorJobContext {
    std::optional<execution::NativeExecutionScope> scope;
    ggml_runtime::JobCancelToken cancel_token;
    std::optional<std::uint64_t> cpu_threads;
};

// The calling thread's complete scope (or none), its installed cancel token (or none) and its
// job thread count (or none).
ActorJobContext capture_actor_job_context();

// Enters the scope, then installs the token and the thread count; restores them in reverse. A
// step that installed a token of its own keeps it.
class EnteredJobContext {
public:
    explicit EnteredJobContext(ActorJobContext context);
    ~EnteredJobContext();
    EnteredJobContext(const EnteredJobContext&) = delete;
    EnteredJobContext& operator=(const EnteredJobContext&) = delete;

private:
    std::optional<execution::PreviousNativeExecutionScope> previous_scope_;
    ggml_runtime::JobCancelToken installed_;
    ggml_runtime::JobCancelToken previous_token_;
    std::optional<std::optional<std::uint64_t>> previous_cpu_threads_;
};

// What the pool's checkout derived for the actor's memory lease.
struct LeaseRegistration {
    execution::ResourceIdentity identity;
    execution::ExecutionSlot slot;
};

// Registers the actor's lease inside the registration scope; none without scope, registration
// or a lease ledger there.
std::optional<execution::MemoryLease> register_actor_lease(std::optional<execution::NativeExecutionScope> scope,
                                                           const std::optional<LeaseRegistration>& registration);

}  // namespace vestral::actors
