/*
 * Gives back the resources of the two persistent runtimes in a fixed, written-out order. Backend
 * objects pass through ReservedBackendObject, which frees the object first and then settles its
 * reservation according to the result. Other members are emptied one at a time, so a teardown that
 * was called early leaves nothing for the destructor to release again.
 */
#include "registry/persistent_runtime_teardown.h"

namespace vestral::registry {

namespace {

// The flag decides what destruction means: after release_in_ledger nothing is left to do, without
// it the bytes are recorded as lost.
class AdmittedObjectReservation final : public ObjectReservation {
public:
    explicit AdmittedObjectReservation(memory_admission::NativeAllocationOwner owner) : owner_(std::move(owner)) {}
    ~AdmittedObjectReservation() override {
        // Memory whose free failed may still be in use: its bytes stay booked.
        if (!released_) owner_.reservation.release_after_failure();
    }
    void release_in_ledger() override {
        owner_.reservation.drop();
        released_ = true;
    }

private:
    memory_admission::NativeAllocationOwner owner_;
    bool released_ = false;
};

// Both wrappers share one signature, so a single function pointer in the object serves either
// kind; a nonzero result means the free failed.
int32_t free_buffer(void* handle) { return ggml_backend_buffer_free_status(static_cast<ggml_backend_buffer_t>(handle)); }
int32_t free_allocator(void* handle) { return ggml_gallocr_free_status(static_cast<ggml_gallocr_t>(handle)); }

// Takes the value out (leaving it empty) and releases it here, so the order is the code's.
template <class T>
void drop(T& value) {
    // The member is already empty while the old value's destructor runs at the end of this
    // function.
    T gone = std::exchange(value, T{});
}

void release_binding(TensorBinding& binding) {
    drop(binding.first);
    drop(binding.second);
}

}  // namespace

std::unique_ptr<ObjectReservation> admitted_object_reservation(memory_admission::NativeAllocationOwner owner) {
    return std::make_unique<AdmittedObjectReservation>(std::move(owner));
}

ReservedBackendObject ReservedBackendObject::buffer(ggml_backend_buffer_t buffer, std::unique_ptr<ObjectReservation> reservation) {
    return {buffer, free_buffer, std::move(reservation)};
}

ReservedBackendObject ReservedBackendObject::graph_allocator(ggml_gallocr_t allocator,
                                                             std::unique_ptr<ObjectReservation> reservation) {
    return {allocator, free_allocator, std::move(reservation)};
}

// The source is left Taken with a null handle, so its destructor does nothing and the object keeps
// a single owner.
ReservedBackendObject::ReservedBackendObject(ReservedBackendObject&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      free_status_(other.free_status_),
      reservation_(std::move(other.reservation_)),
      status_(std::exchange(other.status_, Status::Taken)) {}

ReservedBackendObject& ReservedBackendObject::operator=(ReservedBackendObject&& other) noexcept {
    // Without this test a self-move would free the object it is meant to keep.
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, nullptr);
        free_status_ = other.free_status_;
        reservation_ = std::move(other.reservation_);
        status_ = std::exchange(other.status_, Status::Taken);
    }
    return *this;
}

void ReservedBackendObject::release() {
    // Marked Taken before anything is freed, so a repeated call returns at once.
    const Status before = std::exchange(status_, Status::Taken);
    if (before == Status::Taken) return;
    bool free_failed = false;
    // An object already Freed, or a null handle, skips the free and counts as no failure, so its
    // bytes still go back to the ledger.
    if (before == Status::Live && handle_ != nullptr) free_failed = free_status_(handle_) != 0;
    handle_ = nullptr;
    if (reservation_ && !free_failed) reservation_->release_in_ledger();
    // After a failed free this destroys an unreleased reservation, which for an admitted one keeps
    // the bytes booked.
    reservation_.reset();
}

void release_persistent_graph_runtime(PersistentGraphRuntime& runtime) {
    runtime.buffer.release();  // not touched again below
    runtime.counter = 0;
    drop(runtime.cached_graph);
    if (runtime.context) {
        GraphContextRecord& context = *runtime.context;
        // The context's memory goes before its leases and reservation, so it stays accounted for
        // until it is gone.
        if (context.context != nullptr) ggml_free(std::exchange(context.context, nullptr));
        drop(context.system_lease);
        drop(context.broker_lease);
        drop(context.reservation);
        runtime.context.reset();
    }
    drop(runtime.tensors);
    drop(runtime.weights);
    drop(runtime.labels);
    drop(runtime.identity);
    // Releases the pairs front to back, tensor list before weight binding; clear alone would not
    // spell out that order.
    for (auto& binding : runtime.bindings) release_binding(binding);
    runtime.bindings.clear();
    if (runtime.binding) release_binding(*runtime.binding);
    runtime.binding.reset();
    drop(runtime.cached_graph);  // empty since the first drop
    drop(runtime.first_weak);
    drop(runtime.second_weak);
}

// Runs before the members' own destructors, which would otherwise release them in reverse order of
// declaration.
PersistentGraphRuntime::~PersistentGraphRuntime() { release_persistent_graph_runtime(*this); }

void drop_persistent_decoder_runtime(PersistentDecoderRuntime& runtime) {
    drop(runtime.label);
    drop(runtime.identity);
    drop(runtime.second_label);
    drop(runtime.broker);
    if (runtime.scheduler) {
        SchedulerBinding& binding = *runtime.scheduler;
        // A scheduler another runtime holds at this moment is left alone.
        SchedulerOccupancy* occupancy = binding.occupancy.get();
        // Both mark and holder must match: with mark 7 and holder 9 the scheduler is neither reset
        // nor marked free. Mark 0 is excluded explicitly because it is also the holder's default
        // value.
        if (runtime.holder_mark != 0 && occupancy != nullptr && occupancy->occupied &&
            occupancy->holder == runtime.holder_mark) {
            // Reset while still marked occupied, so the flag clears only once this runtime's work
            // is out of the scheduler. The scheduler itself is not freed here.
            if (binding.scheduler != nullptr) ggml_backend_sched_reset(binding.scheduler);
            occupancy->occupied = false;
        }
        drop(binding.broker);
        runtime.scheduler.reset();
    }
    // The tensor record goes before the buffer and the allocator, and the node tables only after
    // both.
    drop(runtime.tensors);
    runtime.buffer.release();
    runtime.allocator.release();
    drop(runtime.nodes);
    drop(runtime.node_index);
    for (auto& reference : runtime.tensor_refs) drop(reference);
    runtime.tensor_refs.clear();
    drop(runtime.name_maps);
    drop(runtime.remaining_state);
}

PersistentDecoderRuntime::~PersistentDecoderRuntime() { drop_persistent_decoder_runtime(*this); }

}  // namespace vestral::registry
