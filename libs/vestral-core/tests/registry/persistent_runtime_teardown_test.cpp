/*
 * Tears down persistent runtimes and reserved backend objects over a simulated ggml device and
 * checks what is released, in which order, and what a failed free leaves behind. Deleters,
 * reservations and leases append a line to one shared log as they go, so the order of destruction
 * becomes a list that can be compared. The log and the device are declared ahead of the objects
 * that use them and so outlive them. Where a destructor is under test, the runtime sits in an
 * inner block that ends before the log is read.
 */
#include "registry/persistent_runtime_teardown.h"

#include <ggml-test-hooks.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestral::registry {
namespace {

using Log = std::vector<std::string>;

// The name is logged when the last reference to the record goes, so a copy kept elsewhere would
// delay the line. The deleter holds the log by reference, which must therefore outlive the record,
// and casts back to the int because it receives an untyped pointer.
SharedRecord recorded(Log& log, std::string name) {
    return SharedRecord(new int(0), [&log, name](const void* p) {
        log.push_back(name);
        delete static_cast<const int*>(p);
    });
}

// Release in the ledger and destruction are logged as two separate events. A log with only "record
// dropped" therefore shows a reservation destroyed without its bytes being given back.
class RecordingReservation final : public ObjectReservation {
public:
    RecordingReservation(Log& log, std::string name) : log_(log), name_(std::move(name)) {}
    ~RecordingReservation() override { log_.push_back(name_ + " record dropped"); }
    void release_in_ledger() override { log_.push_back(name_ + " released in ledger"); }

private:
    Log& log_;
    std::string name_;
};

// Stands in for the host admission a graph context carries; its destruction shows in the log as
// "system lease".
class RecordingAdmission final : public ggml_runtime::HostAdmission {
public:
    explicit RecordingAdmission(Log& log) : log_(log) {}
    ~RecordingAdmission() override { log_.push_back("system lease"); }

private:
    Log& log_;
};

// A simulated accelerator whose buffer frees fail on request.
class FaultyDevice {
public:
    FaultyDevice() {
        ggml_test_device_config c{};
        c.name = "CUDA0";
        c.type = GGML_BACKEND_DEVICE_TYPE_GPU;
        c.host_buffers = true;
        c.memory_total = 64u << 20;
        c.memory_kind = GGML_MEMORY_KIND_DEVICE_LOCAL;
        device_ = ggml_test_device_create(&c);
    }
    ~FaultyDevice() { ggml_test_device_destroy(device_); }
    // Affects frees made after this call, so tests build their buffers and allocators first and
    // switch the fault on just before the release.
    void fail_frees() {
        ggml_test_faults faults{};
        faults.buffer_free_status = 1;
        ggml_test_device_set_faults(device_, &faults);
    }
    ggml_backend_buffer_type_t buffer_type() const { return ggml_backend_dev_buffer_type(ggml_test_device_get(device_)); }
    ggml_backend_buffer_t buffer() const { return ggml_backend_buft_alloc_buffer(buffer_type(), 4096); }
    // An allocator that holds one buffer of this device.
    ggml_gallocr_t allocator() const {
        // The last argument is no_alloc: the 1 MiB context holds only tensor and graph metadata,
        // which leaves the tensor data to be placed by the graph allocator in a device buffer.
        ggml_init_params params{1 << 20, nullptr, true};
        ggml_context* ctx = ggml_init(params);
        ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, ggml_add(ctx, a, a));
        ggml_gallocr_t allocator = ggml_gallocr_new(buffer_type());
        // EXPECT rather than ASSERT, since a fatal assertion returns void and cannot be used in a
        // function with a result.
        EXPECT_TRUE(ggml_gallocr_reserve(allocator, graph));
        ggml_free(ctx);
        return allocator;
    }

private:
    ggml_test_device* device_;
};

TEST(ReservedBackendObject, AFailedFreeKeepsItsReservation) {
    struct Case {
        std::string name;
        bool allocator;
        bool free_fails;
        Log expected;
    };
    // The ledger line appears only in the rows where the free succeeds, while the record is
    // dropped in all four. Buffers and allocators must behave alike.
    const std::vector<Case> cases{
        {"buffer", false, false, {"r released in ledger", "r record dropped"}},
        {"buffer, failed free", false, true, {"r record dropped"}},
        {"allocator", true, false, {"r released in ledger", "r record dropped"}},
        {"allocator, failed free", true, true, {"r record dropped"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The device is declared before the object and so destroyed after it; the object's free
        // still needs a living device.
        FaultyDevice device;
        Log log;
        auto reservation = std::make_unique<RecordingReservation>(log, "r");
        auto object = c.allocator ? ReservedBackendObject::graph_allocator(device.allocator(), std::move(reservation))
                                  : ReservedBackendObject::buffer(device.buffer(), std::move(reservation));
        if (c.free_fails) device.fail_frees();
        object.release();
        object.release();  // a second release does nothing
        // Compared while the object is still alive, so both lines must come from release() itself
        // and not from the destructor.
        EXPECT_EQ(log, c.expected);
        EXPECT_EQ(object.status(), ReservedBackendObject::Status::Taken);
    }
}

// The same with an admitted reservation: a failed free leaves its bytes booked in the ledger.
TEST(ReservedBackendObject, AFailedFreeLeavesTheBytesInTheLedger) {
    using namespace memory_admission;
    const MemoryDomain gpu = MemoryDomain::dedicated_device(*normalize_physical_device_key("gpu-a"), 0);
    for (const bool free_fails : {false, true}) {
        SCOPED_TRACE(free_fails);
        FaultyDevice device;
        auto ledger = std::make_shared<ExecutionMemoryLedger>();
        DomainClaim claim;
        claim.resource_id = "decoder buffer";
        claim.domain = gpu;
        claim.free_bytes = claim.total_bytes = 1ull << 30;
        claim.peak = claim.retained = 4096;
        auto reservation = ledger->reserve({claim}, false, 0, {});
        ASSERT_TRUE(reservation) << reservation.error().to_string();
        ASSERT_TRUE(reservation->commit());
        auto object = ReservedBackendObject::buffer(
            device.buffer(), admitted_object_reservation({std::move(*reservation), memory_admission::AdmissionPlan{}}));
        if (free_fails) device.fail_frees();
        object.release();
        const DomainMemorySnapshot after = ledger->domain_snapshot(gpu);
        // The claim leaves the committed total either way. After a failed free its 4096 bytes are
        // counted as unreclaimable instead, so they stay visible in the ledger.
        EXPECT_EQ(after.committed, 0u);
        EXPECT_EQ(after.unreclaimable, free_fails ? 4096u : 0u);
    }
}

TEST(PersistentRuntimeTeardown, GraphRuntimeReleasesInOrder) {
    FaultyDevice device;
    Log log;
    {
        // The closing brace of this block runs the teardown; the log is compared only after it.
        PersistentGraphRuntime runtime;
        runtime.buffer = ReservedBackendObject::buffer(device.buffer(), std::make_unique<RecordingReservation>(log, "buffer"));
        runtime.counter = 3;
        runtime.cached_graph = CachedGraph{nullptr, recorded(log, "cached graph")};
        runtime.context = GraphContextRecord{ggml_init({1024, nullptr, true}), std::make_unique<RecordingAdmission>(log),
                                             std::nullopt, std::nullopt};
        runtime.tensors = recorded(log, "tensors");
        runtime.weights = recorded(log, "weights");
        runtime.identity = std::shared_ptr<const execution::ResourceIdentity>(
            new execution::ResourceIdentity{}, [&log](const execution::ResourceIdentity* p) {
                log.push_back("identity");
                delete p;
            });
        runtime.bindings.emplace_back(recorded(log, "pair tensors"), recorded(log, "pair weights"));
        runtime.binding.emplace(recorded(log, "last tensors"), recorded(log, "last weights"));
    }
    // The buffer goes first, with its ledger release ahead of its record, and the records that
    // describe it follow. Within a binding pair, tensors precede weights.
    const Log expected{"buffer released in ledger", "buffer record dropped", "cached graph", "system lease", "tensors",
                       "weights", "identity", "pair tensors", "pair weights", "last tensors", "last weights"};
    EXPECT_EQ(log, expected);
}

TEST(PersistentRuntimeTeardown, DecoderRuntimeResetsOnlyTheSchedulerItHolds) {
    struct Case {
        std::string name;
        uint64_t holder_mark;
        uint64_t occupant;
        bool occupied_after;
    };
    // The scheduler is freed only when the mark equals the occupant and is not zero. Mark 3
    // against occupant 7 leaves it occupied, and so does 0 against 0, because a zero mark means
    // the runtime never held it.
    const std::vector<Case> cases{
        {"held by this runtime", 3, 3, false},
        {"held by another runtime", 3, 7, true},
        {"never held", 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyDevice device;
        Log log;
        // Shared with the runtime's binding, so the test can still read the occupancy after the
        // runtime is gone.
        auto occupancy = std::make_shared<SchedulerOccupancy>(SchedulerOccupancy{true, c.occupant});
        {
            PersistentDecoderRuntime runtime;
            runtime.label = "qwen3 decoder";
            runtime.scheduler = SchedulerBinding{nullptr, nullptr, occupancy};
            runtime.holder_mark = c.holder_mark;
            runtime.tensors = recorded(log, "tensors");
            runtime.buffer = ReservedBackendObject::buffer(device.buffer(), std::make_unique<RecordingReservation>(log, "buffer"));
            runtime.allocator = ReservedBackendObject::graph_allocator(
                device.allocator(), std::make_unique<RecordingReservation>(log, "allocator"));
            device.fail_frees();  // the allocator's free fails; the buffer's too
            runtime.tensor_refs = {recorded(log, "ref 0"), recorded(log, "ref 1")};
            runtime.name_maps.emplace();
            runtime.remaining_state = recorded(log, "state");
        }
        EXPECT_EQ(occupancy->occupied, c.occupied_after);
        // Even when the scheduler is freed, just the occupied flag changes; the holder number
        // stays.
        EXPECT_EQ(occupancy->holder, c.occupant);
        // Neither free succeeds, so no "released in ledger" line may appear, yet the teardown must
        // carry on through the refs and the remaining state.
        const Log expected{"tensors", "buffer record dropped", "allocator record dropped", "ref 0", "ref 1", "state"};
        EXPECT_EQ(log, expected);
    }
}

// Members that were never set must be skipped without a log line or a crash, so each runtime here
// logs just the one record it was given.
TEST(PersistentRuntimeTeardown, ARuntimeWhoseBuildFailedEarlyReleasesWhatItHas) {
    Log log;
    {
        PersistentDecoderRuntime runtime;
        runtime.tensors = recorded(log, "tensors");
    }
    {
        PersistentGraphRuntime runtime;
        runtime.weights = recorded(log, "weights");
    }
    EXPECT_EQ(log, (Log{"tensors", "weights"}));
}

}  // namespace
}  // namespace vestral::registry
