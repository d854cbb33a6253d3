// Releasing a runner's transient scheduler working set: the replacement scheduler is built before
// the old one is freed, so a failure to free or trim the old one leaves the runner computing on
// the new one.
#include <algorithm>

#include "ggml_runtime/cpu_graph.h"
#include "runtime_vocabulary/stage_failure.h"
#include "memory_admission/admission_transaction.h"
#include "memory_admission/native_allocation.h"

namespace vestral::ggml_runtime {

namespace {

using Result = std::expected<void, GgmlCpuGraphError>;

// Trims the backend's private pools through its memory interface.
Result trim_backend(ggml_backend_t backend) {
    auto handle = memory_admission::resolve_backend_memory_api(backend);
    if (!handle) {
        return std::unexpected(
            memory_admission::note_admission_failure("scheduler-release/abi", memory_admission::abi_error(handle.error()), true));
    }
    auto trimmed = memory_admission::trim_backend_memory(handle->api, backend);
    if (!trimmed) {
        return std::unexpected(
            memory_admission::note_admission_failure("scheduler-release/trim", memory_admission::abi_error(trimmed.error()), true));
    }
    return {};
}

}  // namespace

Result release_runner_scheduler(GgmlGraphRunner& runner) {
    check_runner_thread(runner);
    if (!runner.scheduler) {
        if (runner.backend_kind == GraphBackendKind::Cpu) return {};
        return trim_backend(runner.backend->get());
    }
    if (runner.scheduler.use_count() > 1) return std::unexpected(graph_error::simple(GraphErrorKind::SchedulerReplaceWhilePersistent));
    if (runner.scheduler->poisoned) return std::unexpected(graph_error::simple(GraphErrorKind::SchedulerPoisoned));
    auto fresh = create_backend_scheduler(runner.backend, runner.cpu_backend, runner.node_capacity);
    if (!fresh) return std::unexpected(fresh.error());
    std::shared_ptr<SchedulerState> old = std::exchange(runner.scheduler, std::move(*fresh));
    if (release_owner_attached_scheduler(*old) != 1) {
        constexpr const char* kDetail = "scheduler native release did not complete; its broker lease was quarantined";
        note_stage_failure(kDetail, "scheduler-release/native", 0);
        return std::unexpected(graph_error::physical_memory_admission("scheduler-release/native", kDetail));
    }
    // The scheduler's buffers are gone; the backends' private memory is held until they are trimmed.
    old->engine_owners.clear();
    const memory_admission::PrivateLeaseList released = std::move(old->private_leases);
    for (const auto& [backend, owner] : old->owner_leases) {
        if (auto trimmed = trim_backend(backend); !trimmed) {
            auto& carried = runner.scheduler->private_leases;
            for (const auto& lease : released) {
                if (std::find(carried.begin(), carried.end(), lease) == carried.end()) carried.push_back(lease);
            }
            return trimmed;
        }
    }
    for (const auto& [backend, owner] : old->owner_leases) {
        std::erase_if(owner->private_leases, [&](const auto& lease) {
            return std::find(released.begin(), released.end(), lease) != released.end();
        });
    }
    return {};
}

// The scheduler's books are memory admission's: made, released after failure and dropped here.
SchedulerState::SchedulerState(ggml_backend_sched_t s, BackendOwnerLeases owners) : sched(s), owner_leases(std::move(owners)) {}

SchedulerState::~SchedulerState() { release_owner_attached_scheduler(*this); }

uint8_t release_owner_attached_scheduler(SchedulerState& s) {
    if (std::exchange(s.released, true) || s.sched == nullptr) return 0;
    if (ggml_backend_sched_free_status(std::exchange(s.sched, nullptr)) == 0) return 1;
    // A buffer that stayed behind keeps its bytes: they become unreclaimable.
    s.poisoned = true;
    s.allocation_owner.reset();
    for (auto& owner : s.engine_owners) owner.reservation.release_after_failure();
    memory_admission::quarantine_private_leases(s.private_leases);
    return 2;
}

}  // namespace vestral::ggml_runtime
