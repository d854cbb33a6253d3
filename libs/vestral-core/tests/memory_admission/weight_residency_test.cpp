// Loaded weights are registered with the lease ledger once, with the row of the domain they live
// in, and the registration ends with the weight set.
#include "admission_fixture.h"
#include "execution/weight_residency.h"

namespace vestral::memory_admission::test {
namespace {

using execution::LeaseEventKind;

// The handle is read on each call and no ledger is kept, so a check made inside on_own_thread uses
// whatever handle is current on that thread.
std::shared_ptr<execution::MemoryLeaseLedger> lease_ledger() { return execution::current_lease_ledger_handle()->ledger; }

// The domain row the residency's attachment records.
execution::MemoryDomainRow row_of(const LoadedWeightSet& set) {
    const auto& slot = set.residency().slot;
    // EXPECT rather than ASSERT in this helper: gtest's ASSERT macros return without a value, so
    // they compile only in functions that return void.
    EXPECT_TRUE(slot);
    // The record is found by two keys together, the lease's and the attachment's own, both read
    // from the slot.
    auto record = lease_ledger()->attachment_record(slot->second.lease_key(), slot->second.key());
    EXPECT_TRUE(record);
    EXPECT_EQ(record->outcome, 2);
    EXPECT_TRUE(record->detail.domain_row);
    return *record->detail.domain_row;
}

TEST(WeightResidency, ALoadedSetIsRegisteredOnceWithItsDomainAndReleasedWithIt) {
    AdmissionScope scope;
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 32, 16, 8);
    for (bool import : {true, false}) {
        // The round with import false holds a NoHostImport until its end; the other leaves the
        // optional empty. Declared ahead of the runner and the weights, it is destroyed after
        // them.
        std::optional<NoHostImport> off;
        if (!import) off.emplace();
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu);
        // Counted once the runner exists, so the comparison after the inner block covers just what
        // the two loads add and give back.
        const size_t before = AdmissionScope::live_leases();
        {
            auto weights = load_gguf_weights_to_backend(runner, *pack.source);
            ASSERT_TRUE(weights);
            const size_t loaded = AdmissionScope::live_leases();
            auto again = load_gguf_weights_to_backend(runner, *pack.source);
            ASSERT_TRUE(again);
            EXPECT_EQ(AdmissionScope::live_leases(), loaded) << "a second load registers nothing";

            const execution::MemoryDomainRow row = row_of(**weights);
            // The expected size is the backend buffer's own, not the pack's; the row must repeat
            // it in all three entries.
            const uint64_t bytes = ggml_backend_buffer_get_size((*weights)->storage().buffer());
            EXPECT_FALSE(row.physical_device);
            EXPECT_EQ(row.bytes, (std::array<uint64_t, 3>{bytes, bytes, bytes}));
            EXPECT_EQ(row.references[0].label, label_hash("resource-kind", "pack-weight-residency"));
            EXPECT_EQ(row.references[1].label, label_hash("domain-system-memory", "system-memory"));
            // Reference 0 names the kind of resource, while 1 and 2 both name the domain. For
            // system memory the two are equal and neither is physical.
            EXPECT_EQ(row.references[1], row.references[2]);
            EXPECT_FALSE(row.references[1].physical);
            EXPECT_EQ(row.class_byte, 1);
        }
        // Both weight sets end with the block above, so the count must be back where it started
        // and the newest journal entry must be the release.
        EXPECT_EQ(AdmissionScope::live_leases(), before);
        EXPECT_EQ(lease_ledger()->journal().back().kind, LeaseEventKind::Released);
    }
}

TEST(WeightResidency, ARecordIsRegisteredAtMostOnce) {
    AdmissionScope scope;
    {
        // The residency has a block of its own so that its slot is destroyed before expect_empty
        // looks at the ledger.
        execution::WeightResidency residency;
        residency.physical_device = "uuid:0102";
        residency.device_number = 3;
        residency.bytes = 4096;
        const size_t before = AdmissionScope::live_leases();
        execution::register_pack_weight_residency(residency);
        execution::register_pack_weight_residency(residency);
        // Both calls get the same record, so two calls may add one lease, not two.
        EXPECT_EQ(AdmissionScope::live_leases(), before + 1);
        ASSERT_TRUE(residency.slot);
        auto record = lease_ledger()->attachment_record(residency.slot->second.lease_key(), residency.slot->second.key());
        ASSERT_TRUE(record);
        // The label hashes the physical_device text, and device_number 3 comes back as the
        // reference's last field.
        EXPECT_EQ(record->detail.domain_row->references[2],
                  (execution::DomainReference{label_hash("domain-physical-device", "uuid:0102"), true, 3u}));
    }
    scope.expect_empty();
}

TEST(WeightResidency, WeightsOnADeviceNameItsPhysicalDomain) {
    AdmissionScope scope;
    TestDevice device = simulated_device("CUDA0", 64u << 20);
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F16, 32, 16, 8);
    // The runner and the weights are locals of the lambda, so they are gone when it ends, which
    // expect_empty below relies on.
    on_own_thread([&] {
        GgmlGraphRunner runner = runner_of(GraphBackendKind::Gpu);
        auto weights = load_gguf_weights_to_backend(runner, *pack.source);
        ASSERT_TRUE(weights) << weights.error().to_string();
        const execution::MemoryDomainRow row = row_of(**weights);
        const std::string key = simulated_domain().physical_device().text();
        EXPECT_EQ(row.physical_device, key);
        EXPECT_EQ(row.references[1].label, label_hash("domain-physical-device", key));
        EXPECT_TRUE(row.references[1].physical);
        EXPECT_EQ(row.references[1].heap_index, 0u);
    });
    scope.expect_empty();
}

TEST(WeightResidency, AThreadThatDoesNotRecordLeavesTheSetUnregistered) {
    AdmissionScope scope;
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 32, 16, 8);
    execution::NativeExecutionScope quiet = *execution::current_native_execution_scope();
    quiet.lease_ledger.recording = false;
    // The recording flag is cleared on a copy of the current scope, which is then entered. The
    // load itself must still succeed; only the slot stays empty.
    auto previous = execution::enter_native_execution_scope(std::move(quiet));
    GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu);
    auto weights = load_gguf_weights_to_backend(runner, *pack.source);
    ASSERT_TRUE(weights);
    EXPECT_FALSE((*weights)->residency().slot);
}

// Two threads load one mapped pack: the mapping is booked once and the second load shares it.
TEST(WeightResidency, OnePackLoadedOnTwoThreadsBooksItsMappingOnce) {
    AdmissionScope scope;
    TinyPack pack = write_tiny_pack(GgufPackTensorType::F32, 32, 16, 8);
    GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu);
    auto first = load_gguf_weights_to_backend(runner, *pack.source);
    ASSERT_TRUE(first);
    // Without this check, the equality below would also hold for two loads that booked no mapping.
    ASSERT_TRUE((*first)->booked_mapping());
    const uint64_t once = scope.system().committed;
    on_own_thread([&] {
        GgmlGraphRunner other = runner_of(GraphBackendKind::Cpu);
        auto second = load_gguf_weights_to_backend(other, *pack.source);
        ASSERT_TRUE(second);
        EXPECT_EQ((*second)->booked_mapping(), (*first)->booked_mapping());
        // The second load may commit some memory of its own, but booking the mapping again would
        // add at least the pack's whole size. The first set is still alive here, so its booking
        // stays in the total.
        EXPECT_LT(scope.system().committed - once, pack.source->bytes().size());
    });
}

}  // namespace
}  // namespace vestral::memory_admission::test
