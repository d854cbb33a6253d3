// Plain CPU implementation of the runner memory interface: host state goes through the host-state
// admission; buffers come straight from the backend's default buffer type.
#include <fmt/format.h>
#include <ggml-alloc.h>
#include <ggml-ext.h>

#include <algorithm>
#include <vector>

#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/runner_memory.h"
#include "host_memory/host_state_admission.h"

namespace vestral::ggml_runtime {

namespace {

// A reserve-only host-state admission held for the life of what it admitted.
class AdmittedHostBytes final : public HostAdmission {
public:
    // Takes over an admission that has already succeeded; the reservation lives as long as this
    // object, so the holder of the HostAdmission pointer decides when the bytes are given up.
    explicit AdmittedHostBytes(host_memory::AdmittedHostReservation admission) : admission_(std::move(admission)) {}

private:
    host_memory::AdmittedHostReservation admission_;
};

// Null is accepted, so callers can pass an empty idle slot or the result of a failed allocation
// without checking first.
void free_buffer(ggml_backend_buffer_t buffer) {
    // A release that did not complete leaves the buffer to ggml; nothing else holds it.
    if (buffer != nullptr) (void)ggml_backend_buffer_free_status(buffer);
}

// A view is excluded even while its data is null, because its address comes from its source and it
// must not take space of its own.
bool needs_storage(const ggml_tensor* t) { return t->data == nullptr && t->view_src == nullptr; }

// Lays tensors out one after another in context order, with no reuse of space, so the buffer must
// hold the whole sum measured beforehand. It stops at the first failure and leaves the earlier
// tensors placed; place_context_tensors undoes that.
bool place_each(ggml_context* context, ggml_backend_buffer_t buffer) {
    ggml_tallocr talloc = ggml_tallocr_new(buffer);
    for (ggml_tensor* t = ggml_get_first_tensor(context); t != nullptr; t = ggml_get_next_tensor(context, t)) {
        // A tensor that already has a buffer keeps it, so storage assigned elsewhere is not moved.
        if (t->buffer != nullptr) continue;
        if (t->view_src != nullptr) {
            // A view can be bound only once its source has a buffer. A source in the same context
            // was created before its view, so this walk has already reached it.
            if (t->view_src->buffer != nullptr && ggml_backend_view_init(t) != GGML_STATUS_SUCCESS) return false;
        } else if (needs_storage(t) && ggml_tallocr_alloc(&talloc, t) != GGML_STATUS_SUCCESS) {
            return false;
        }
    }
    return true;
}

// Places every tensor of the context that has no storage into the buffer; views follow their
// source. On failure no tensor is left pointing into the buffer.
bool place_context_tensors(ggml_context* context, ggml_backend_buffer_t buffer) {
    if (place_each(context, buffer)) return true;
    // The comparison with this buffer limits the undo to tensors bound here, views included; those
    // that live in other buffers keep their storage. Without it the caller could free the buffer
    // while tensors still pointed into it.
    for (ggml_tensor* t = ggml_get_first_tensor(context); t != nullptr; t = ggml_get_next_tensor(context, t)) {
        if (t->buffer == buffer) {
            t->buffer = nullptr;
            t->data = nullptr;
        }
    }
    return false;
}

class PlainContextBuffer final : public ContextBufferAllocation {
public:
    // Owns the buffer from here on; null is valid and stands for a context that needed no storage.
    explicit PlainContextBuffer(ggml_backend_buffer_t buffer) : buffer_(buffer) {}
    ~PlainContextBuffer() override { free_buffer(buffer_); }

private:
    ggml_backend_buffer_t buffer_;
};

}  // namespace

// Keeps at most one idle buffer between graphs. A buffer handed out by take is no longer tracked
// here until give_back returns it, so graphs alive together get separate buffers. The idle slot
// changes without a lock, so calls on one pool must not overlap.
class StepBufferPool {
public:
    explicit StepBufferPool(ggml_backend_t backend) : backend_(backend) {}
    ~StepBufferPool() { release_idle(); }

    // A buffer of at least `bytes`: the idle one when it is large enough, else a new one of at
    // least twice its size.
    ggml_backend_buffer_t take(ggml_backend_buffer_type_t buft, size_t bytes) {
        ggml_backend_buffer_t buffer = idle_;
        // The slot is emptied before anything else, so a buffer in use can be neither handed out
        // twice nor freed by release_idle.
        idle_ = nullptr;
        if (buffer != nullptr && ggml_backend_buffer_get_size(buffer) >= bytes) return buffer;
        // The old size is read before the buffer is freed, and the free comes before the new
        // allocation so that both are not held at once. With 64 MiB idle, a request for 65 MiB
        // allocates 128 MiB, while one for 200 MiB allocates 200 MiB. If the allocation fails the
        // result is null and the pool is left empty.
        size_t grown = buffer != nullptr ? ggml_backend_buffer_get_size(buffer) * 2 : 0;
        free_buffer(buffer);
        return ggml_backend_buft_alloc_buffer(buft, std::max(bytes, grown));
    }

    // Of the returned buffer and the idle one, the larger stays, so the pool settles on the size
    // its biggest graph needs. The kept buffer is reset to clear backend state left by the
    // previous graph's tensors.
    void give_back(ggml_backend_buffer_t buffer) {
        if (idle_ == nullptr) {
            ggml_backend_buffer_reset(buffer);
            idle_ = buffer;
        } else if (ggml_backend_buffer_get_size(buffer) > ggml_backend_buffer_get_size(idle_)) {
            free_buffer(idle_);
            ggml_backend_buffer_reset(buffer);
            idle_ = buffer;
        } else {
            free_buffer(buffer);
        }
    }

    void release_idle() {
        free_buffer(idle_);
        // Cleared so that the destructor or a later take cannot touch the freed buffer.
        idle_ = nullptr;
    }

    ggml_backend_t backend() const { return backend_; }

private:
    ggml_backend_t backend_;
    ggml_backend_buffer_t idle_ = nullptr;
};

namespace {

class PlainStepBufferLease final : public StepBufferLease {
public:
    PlainStepBufferLease(std::shared_ptr<StepBufferPool> pool, ggml_backend_buffer_t buffer)
        : pool_(std::move(pool)), buffer_(buffer) {}
    ~PlainStepBufferLease() override {
        if (buffer_ != nullptr) pool_->give_back(buffer_);
    }

private:
    // Shared ownership keeps the pool alive until the last lease has returned its buffer, even if
    // the runner dropped the pool earlier.
    std::shared_ptr<StepBufferPool> pool_;
    ggml_backend_buffer_t buffer_;
};

}  // namespace

std::expected<std::unique_ptr<HostAdmission>, HostAdmissionFailure> admit_host_state(const char* label, uint64_t bytes) {
    auto admitted = host_memory::admit_host_state(label, bytes);
    // The reservation's error is translated field by field into the interface's own failure type,
    // its detail becoming the message.
    if (!admitted) return std::unexpected(HostAdmissionFailure{admitted.error().stage, admitted.error().detail});
    return std::make_unique<AdmittedHostBytes>(std::move(*admitted));
}

std::shared_ptr<StepBufferPool> new_step_buffer_pool(ggml_backend_t backend) {
    return std::make_shared<StepBufferPool>(backend);
}

void free_step_buffer(StepBufferPool& pool) { pool.release_idle(); }

std::expected<void, GgmlCpuGraphError> allocate_step_buffer_tensors(RunnerGraph& graph) {
    if (graph.scheduler_poisoned()) return std::unexpected(graph_error::simple(GraphErrorKind::SchedulerPoisoned));
    if (graph.poisoned) return std::unexpected(graph_error::simple(GraphErrorKind::SessionPoisoned));
    if (graph.allocation_started) {
        // Graphs can share one scheduler, whose buffers serve one graph at a time. If another
        // graph has allocated through it since, allocation_owner no longer equals this graph's
        // sequence, and the prepared graph must be allocated again before it can compute.
        if (graph.prepared != nullptr && graph.scheduler && graph.scheduler->allocation_owner != graph.graph_sequence) {
            return allocate_graph_with_scheduler(graph, graph.prepared);
        }
        return {};
    }
    ggml_backend_t backend = graph.backend->get();
    if (ggml_backend_get_device(backend) == nullptr) {
        return std::unexpected(graph_error::simple(GraphErrorKind::BackendHasNoDevice));
    }
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
    if (buft == nullptr) return std::unexpected(graph_error::compute_buffer_allocation_failed(ggml_backend_name(backend)));
    graph.allocation_started = true;
    size_t bytes = ggml_backend_alloc_ctx_tensors_from_buft_size(graph.context, buft);
    // No tensor needs storage, so no buffer is taken from the pool.
    if (bytes == 0) return {};
    ggml_backend_buffer_t buffer = graph.step_pool->take(buft, bytes);
    if (buffer == nullptr) {
        return std::unexpected(graph_error::physical_memory_admission(
            "cpu-step-buffer", fmt::format("step buffer allocation of {} bytes failed", bytes)));
    }
    // The lease is stored before placement, so the buffer has an owner that returns it to the pool
    // even when placement fails.
    graph.step_buffer = std::make_unique<PlainStepBufferLease>(graph.step_pool, buffer);
    if (!place_context_tensors(graph.context, buffer)) {
        return std::unexpected(graph_error::physical_memory_admission(
            "cpu-step-buffer", fmt::format("step buffer of {} bytes could not place the graph tensors", bytes)));
    }
    return {};
}

std::expected<void, GgmlCpuGraphError> allocate_graph_with_scheduler(RunnerGraph& graph, ggml_cgraph* cgraph) {
    if (!ggml_backend_sched_alloc_graph(graph.scheduler->sched, cgraph)) {
        return std::unexpected(graph_error::simple(GraphErrorKind::SchedulerGraphAllocationFailed));
    }
    // Recorded only after success; allocate_step_buffer_tensors compares this value to learn
    // whether the scheduler still holds this graph's allocation. The graph must have a scheduler,
    // as it is dereferenced unchecked.
    graph.scheduler->allocation_owner = graph.graph_sequence;
    return {};
}

std::expected<std::unique_ptr<ContextBufferAllocation>, GgmlCpuGraphError> measure_context_buffer(
    ggml_context* context, ggml_backend_t backend, int32_t buffer_usage, ContextBufferDescriptor descriptor) {
    // Checked up front because the integer is later cast to the ggml enumeration, whose last value
    // is the compute usage.
    if (buffer_usage < 0 || buffer_usage > GGML_BACKEND_BUFFER_USAGE_COMPUTE) {
        return std::unexpected(graph_error::physical_memory_admission(
            "context-buffer/describe", fmt::format("negative or out-of-range buffer usage {}", buffer_usage)));
    }
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
    if (buft == nullptr) return std::unexpected(graph_error::compute_buffer_allocation_failed(ggml_backend_name(backend)));
    size_t bytes = ggml_backend_alloc_ctx_tensors_from_buft_size(context, buft);
    // An empty context is a success: the caller gets an owner without a buffer rather than an
    // error.
    if (bytes == 0) return std::make_unique<PlainContextBuffer>(nullptr);
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(buft, bytes);
    if (buffer == nullptr || !place_context_tensors(context, buffer)) {
        // Reached with null when the allocation failed, or with a real buffer when placement did;
        // in the second case the tensors have already been detached from it.
        free_buffer(buffer);
        return std::unexpected(graph_error::physical_memory_admission(
            "context-buffer", fmt::format("{}: backend buffer of {} bytes could not be allocated", descriptor.label, bytes)));
    }
    ggml_backend_buffer_set_usage(buffer, static_cast<ggml_backend_buffer_usage>(buffer_usage));
    return std::make_unique<PlainContextBuffer>(buffer);
}

}  // namespace vestral::ggml_runtime
