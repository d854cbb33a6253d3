#pragma once
// Teardown of the runtimes that keep graph-layer resources between requests: the persistent graph
// runtime and the persistent decoder runtime. Each resource is given back exactly once, in an
// order that never frees memory still reserved nor reserves memory already freed; a backend object
// whose free failed keeps its ledger reservation.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ggml_runtime/runner_memory.h"
#include "memory_admission/execution_memory_ledger.h"
#include "memory_admission/memory_lease_ledger.h"
#include "memory_admission/native_allocation.h"
#include "memory_admission/resource_identity.h"

namespace vestral::registry {

// The ledger reservation behind a backend object. Destroying it drops the record (and with it the
// broker lease); only `release_in_ledger` gives the reserved bytes back.
class ObjectReservation {
public:
    virtual ~ObjectReservation() = default;
    virtual void release_in_ledger() = 0;
};

// An admitted owner as an object reservation: without a release in the ledger its bytes stay
// booked as unreclaimable when the record is dropped.
std::unique_ptr<ObjectReservation> admitted_object_reservation(memory_admission::NativeAllocationOwner owner);

// A backend buffer or graph allocator with its reservation.
class ReservedBackendObject {
public:
    enum class Status : uint8_t { Live, Freed, Taken };

    ReservedBackendObject() = default;  // nothing allocated (a build that failed before it)
    static ReservedBackendObject buffer(ggml_backend_buffer_t buffer, std::unique_ptr<ObjectReservation> reservation);
    static ReservedBackendObject graph_allocator(ggml_gallocr_t allocator, std::unique_ptr<ObjectReservation> reservation);
    ReservedBackendObject(ReservedBackendObject&& other) noexcept;
    // Releases what this object held before taking the other's.
    ReservedBackendObject& operator=(ReservedBackendObject&& other) noexcept;
    ~ReservedBackendObject() { release(); }

    Status status() const { return status_; }
    // Marks the object taken; frees it unless it was freed already; releases the reservation in
    // the ledger unless the free failed; then drops the reservation record. Later calls do nothing.
    void release();

private:
    using FreeStatus = int32_t (*)(void*);
    ReservedBackendObject(void* handle, FreeStatus free_status, std::unique_ptr<ObjectReservation> reservation)
        : handle_(handle), free_status_(free_status), reservation_(std::move(reservation)), status_(Status::Live) {}
    void* handle_ = nullptr;
    FreeStatus free_status_ = nullptr;
    std::unique_ptr<ObjectReservation> reservation_;
    Status status_ = Status::Taken;
};

using SharedRecord = std::shared_ptr<const void>;
using TensorBinding = std::pair<SharedRecord, SharedRecord>;  // (tensor list, weight binding)

struct CachedGraph {
    std::shared_ptr<memory_admission::ExecutionMemoryLedger> broker;
    SharedRecord graph;
};

struct GraphContextRecord {
    ggml_context* context = nullptr;
    std::unique_ptr<ggml_runtime::HostAdmission> system_lease;
    std::optional<execution::MemoryLease> broker_lease;
    std::optional<memory_admission::ExecutionMemoryReservation> reservation;
};

struct PersistentGraphRuntime {
    ReservedBackendObject buffer;
    uint64_t counter = 0;
    std::optional<CachedGraph> cached_graph;
    std::optional<GraphContextRecord> context;
    SharedRecord tensors;
    SharedRecord weights;
    std::vector<std::string> labels;
    std::shared_ptr<const execution::ResourceIdentity> identity;
    std::vector<TensorBinding> bindings;
    std::optional<TensorBinding> binding;
    std::weak_ptr<const void> first_weak;
    std::weak_ptr<const void> second_weak;

    PersistentGraphRuntime() = default;
    PersistentGraphRuntime(const PersistentGraphRuntime&) = delete;
    PersistentGraphRuntime& operator=(const PersistentGraphRuntime&) = delete;
    ~PersistentGraphRuntime();
};

// Who holds a shared scheduler right now.
struct SchedulerOccupancy {
    bool occupied = false;
    uint64_t holder = 0;
};

struct SchedulerBinding {
    ggml_backend_sched_t scheduler = nullptr;
    std::shared_ptr<memory_admission::ExecutionMemoryLedger> broker;
    std::shared_ptr<SchedulerOccupancy> occupancy;
};

struct PersistentDecoderRuntime {
    std::string label;
    std::shared_ptr<const execution::ResourceIdentity> identity;
    std::string second_label;
    std::shared_ptr<memory_admission::ExecutionMemoryLedger> broker;
    std::optional<SchedulerBinding> scheduler;
    uint64_t holder_mark = 0;  // 0: the runtime never held the scheduler
    SharedRecord tensors;
    ReservedBackendObject buffer;
    ReservedBackendObject allocator;
    std::vector<ggml_tensor*> nodes;
    std::unordered_map<const ggml_tensor*, std::size_t> node_index;
    std::vector<SharedRecord> tensor_refs;
    std::optional<std::map<std::string, std::string>> name_maps;
    SharedRecord remaining_state;

    PersistentDecoderRuntime() = default;
    PersistentDecoderRuntime(const PersistentDecoderRuntime&) = delete;
    PersistentDecoderRuntime& operator=(const PersistentDecoderRuntime&) = delete;
    ~PersistentDecoderRuntime();
};

// Both run from the destructors; called early they leave an empty record behind.
void release_persistent_graph_runtime(PersistentGraphRuntime& runtime);
void drop_persistent_decoder_runtime(PersistentDecoderRuntime& runtime);

}  // namespace vestral::registry
