// A native allocation owner describes each of its domains to the lease ledger with one row, and
// moves onto a fresh plan only of its own ownership class.
#include "admission_fixture.h"
#include "memory_admission/owner_domain_rows.h"

namespace vestral::memory_admission::test {
namespace {

// Every device claim uses the key gpu-7, so two of these domains differ only in their heap.
MemoryDomain device_heap(uint32_t heap) { return MemoryDomain::dedicated_device(*normalize_physical_device_key("gpu-7"), heap); }

// Free memory is fixed at 1 GiB, far above the few KiB claimed, so it is not what limits the
// tests. The provisional flag later appears as the row's entry byte.
DomainClaim claim_of(MemoryDomain domain, uint64_t peak, uint64_t retained, bool provisional = false) {
    DomainClaim c;
    c.resource_id = "rows-test";
    c.domain = std::move(domain);
    c.free_bytes = 1ull << 30;
    c.total_bytes = 1ull << 31;
    c.peak = peak;
    c.retained = retained;
    c.provisional = provisional;
    return c;
}

// A plan of one group with requests of the given kinds, claims on system memory and on a device
// heap, statistics for system memory only, and footprints of the given classes on system memory.
AdmissionPlan plan_of(std::vector<uint32_t> kinds, uint64_t peak, std::vector<uint8_t> system_classes) {
    AdmissionPlan plan;
    BackendQuoteGroup group;
    group.group_id = "rows";
    group.provider = ggml_runtime::BackendProvider::Cpu;
    for (uint32_t kind : kinds) {
        NativeMemoryRequest r = new_native_memory_request();
        r.request_kind = kind;
        group.requests.push_back(r);
    }
    plan.groups.push_back(std::move(group));
    // Retained is a different share of the peak in each claim, so a mix-up shows: a peak of 4096
    // gives 2048 for the device and 1024 for system memory. Only the system claim is provisional.
    plan.domain_claims = {claim_of(device_heap(1), peak, peak / 2), claim_of(MemoryDomain::system_memory(), peak, peak / 4, true)};
    DomainObservation stats;
    stats.total_bytes = 1ull << 31;
    stats.available_bytes = 1ull << 30;
    stats.stats_generation = 5;
    // An entry in this map decides whether a domain gets a row; the device heap has none unless a
    // test adds it.
    plan.observations[MemoryDomain::system_memory()] = stats;
    for (uint8_t c : system_classes) {
        PlannedFootprint f;
        f.footprint.domain = MemoryDomain::system_memory();
        f.claim_class = c;
        plan.footprints.push_back(f);
    }
    return plan;
}

// Reserves the plan's claims, then hands plan and reservation together to a new owner. The claims
// have to be read before the plan is moved.
NativeAllocationOwner admitted_owner(const AdmissionScope& scope, AdmissionPlan plan) {
    auto reservation = scope.ledger->reserve(plan.domain_claims, false, 0, MemoryPlacement{});
    EXPECT_TRUE(reservation) << (reservation ? "" : reservation.error().to_string());
    return new_allocation_owner({std::move(plan), std::move(*reservation)}, "rows-test");
}

// Reads the rows back from the lease ledger by lease and attachment key, so the tests see what was
// recorded and not what the owner believes. The rows keep the order of the owner's attachments.
std::vector<execution::MemoryDomainRow> attached_rows(const NativeAllocationOwner& owner) {
    std::vector<execution::MemoryDomainRow> rows;
    auto ledger = execution::current_lease_ledger_handle()->ledger;
    for (const auto& a : owner.domain_attachments) {
        auto record = ledger->attachment_record(owner.lease.key(), a.attachment.key());
        EXPECT_TRUE(record && record->detail.domain_row);
        if (record && record->detail.domain_row) rows.push_back(*record->detail.domain_row);
    }
    return rows;
}

// The result is not the numeric maximum. In the pairs tested, 1 wins over 0, 3 wins over 1 and 0,
// and 2 wins over 3. Entries of other domains are ignored, and a domain without any entry gets 2.
TEST(OwnerDomainRows, CombinedClassByteOfADomain) {
    const MemoryDomain sys = MemoryDomain::system_memory();
    struct Case {
        std::vector<ClassEntry> entries;
        uint8_t expected;
    };
    const Case cases[] = {
        {{{sys, 0}, {sys, 1}}, 1},
        {{{sys, 1}, {sys, 3}}, 3},
        {{{sys, 3}, {sys, 2}}, 2},
        {{{sys, 0}, {sys, 0}}, 0},
        {{{sys, 3}, {sys, 0}}, 3},
        {{{device_heap(1), 2}, {sys, 0}, {device_heap(0), 3}}, 0},
        {{{device_heap(1), 1}}, 2},
        {{}, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(combined_class_byte(c.entries, sys), c.expected);
}

TEST(OwnerDomainRows, AnOwnerAttachesOneRowPerDomainWithStatistics) {
    AdmissionScope scope;
    {
        // The inner block ends the owner before the books are checked for being empty.
        NativeAllocationOwner owner = admitted_owner(scope, plan_of({1}, 4096, {0, 1}));
        ASSERT_TRUE(owner.lease.live());
        const auto rows = attached_rows(owner);
        // The device heap has no statistics entry and gets no row.
        ASSERT_EQ(rows.size(), 1u);
        const auto& row = rows[0];
        EXPECT_FALSE(row.physical_device);
        // The peak stands in the first two places and the retained bytes in the third: 4096, 4096
        // and 4096 / 4 = 1024.
        EXPECT_EQ(row.bytes, (std::array<uint64_t, 3>{4096, 4096, 1024}));
        // System memory has no device or heap, so the reference is a label hash with a false flag
        // and no number. The same value is expected in both domain slots.
        const execution::DomainReference domain{label_hash("domain-system-memory", "system-memory"), false, std::nullopt};
        EXPECT_EQ(row.references[0], (execution::DomainReference{label_hash("resource-kind", "native-memory-domain"), false, std::nullopt}));
        EXPECT_EQ(row.references[1], domain);
        EXPECT_EQ(row.references[2], domain);
        // The footprints of classes 0 and 1 combine to 1.
        EXPECT_EQ(row.class_byte, 1);
        EXPECT_EQ(row.entry_byte, 1);  // the system claim is provisional
        ASSERT_TRUE(row.statistics);
        EXPECT_EQ(row.statistics->stats_generation, 5u);
        ASSERT_TRUE(row.gate);
        // The gate must agree with the ledger's present figure, which is above zero because the
        // reservation has not been committed yet.
        EXPECT_EQ(row.gate->pending, scope.system().pending);
        EXPECT_GT(row.gate->pending, 0u);
    }
    scope.expect_empty();
}

TEST(OwnerDomainRows, AnOwnerRegistersAsANativeMemoryOwnerOnItsLane) {
    AdmissionScope scope;
    execution::ResourceIdentity expected;
    expected.component = label_hash("component", "native-memory-owner");
    expected.source = label_hash("source", "rows-test");
    // The lane label is expected to be CPU, matching the provider that plan_of gives its group.
    expected.lane_device = execution::DeviceLaneRecord{0, 0, 0, label_hash("lane-device", "CPU")};
    auto ledger = execution::current_lease_ledger_handle()->ledger;
    {
        NativeAllocationOwner owner = admitted_owner(scope, plan_of({1}, 4096, {0}));
        ASSERT_TRUE(owner.lease.live());
        const auto journal = ledger->journal();
        ASSERT_FALSE(journal.empty());
        // Registration has to be the first event in the journal, and it already carries the full
        // identity.
        EXPECT_EQ(journal.front().kind, execution::LeaseEventKind::Registered);
        EXPECT_EQ(journal.front().identity, expected);
    }
    // An owner without allocations is not bound.
    AdmissionPlan groupless = plan_of({1}, 4096, {0});
    // The claims remain and are still reserved; only the groups are removed, which is enough to
    // leave the owner without a lease or attachments.
    groupless.groups.clear();
    NativeAllocationOwner owner = admitted_owner(scope, std::move(groupless));
    EXPECT_FALSE(owner.lease.live());
    EXPECT_TRUE(owner.domain_attachments.empty());
}

TEST(OwnerDomainRows, DeviceRowsNameTheirDeviceAndHeap) {
    AdmissionScope scope;
    AdmissionPlan plan = plan_of({1}, 4096, {});
    // A default observation is enough: the row depends on the entry being there, not on its
    // figures.
    plan.observations[device_heap(1)] = DomainObservation{};
    NativeAllocationOwner owner = admitted_owner(scope, std::move(plan));
    const auto rows = attached_rows(owner);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].physical_device, "gpu-7");
    // The device number is the heap index, here 1, and the domain reference below repeats it.
    EXPECT_EQ(rows[0].device_number, 1u);
    EXPECT_EQ(rows[0].references[1], (execution::DomainReference{label_hash("domain-physical-device", "gpu-7"), true, 1u}));
    EXPECT_EQ(rows[0].class_byte, 2);  // no footprint names the heap
    EXPECT_EQ(rows[0].entry_byte, 0);
}

TEST(OwnerDomainRows, AThreadThatDoesNotRecordAttachesNothing) {
    AdmissionScope scope;
    // This is a copy, so clearing the flag leaves the current handle as it was. The owner would
    // give one row through the original handle and gives none through this one.
    auto quiet = *execution::current_lease_ledger_handle();
    quiet.recording = false;
    NativeAllocationOwner owner = admitted_owner(scope, plan_of({1}, 4096, {0}));
    EXPECT_TRUE(memory_domain_rows(owner, quiet).empty());
}

TEST(OwnerDomainRows, AReservationGivesOneRowPerEntryUnderItsOwnResourceKind) {
    AdmissionScope scope;
    const MemoryDomain sys = MemoryDomain::system_memory();
    // Each entry lists its resource kind, domain, entry byte, peak and retained bytes.
    const std::vector<ReservationEntry> entries = {
        {"whisper:model-binding", sys, 1, 8192, 2048},
        {"aux:vad:pinned", device_heap(2), 0, 4096, 4096},
    };
    // The two system entries combine to 1. The device entry is for heap 1 while the reservation
    // uses heap 2, so it must not count and that row falls back to 2.
    const std::vector<ClassEntry> classes = {{sys, 0}, {device_heap(1), 3}, {sys, 1}};
    const auto handle = *execution::current_lease_ledger_handle();
    const auto rows = reservation_domain_rows(entries, classes, handle);
    ASSERT_EQ(rows.size(), 2u);

    const execution::DomainReference system{label_hash("domain-system-memory", "system-memory"), false, std::nullopt};
    EXPECT_FALSE(rows[0].physical_device);
    EXPECT_EQ(rows[0].device_number, 0u);
    EXPECT_EQ(rows[0].bytes, (std::array<uint64_t, 3>{8192, 8192, 2048}));
    // The first reference hashes the entry's own resource kind, where an owner's row uses the
    // fixed native-memory-domain label.
    EXPECT_EQ(rows[0].references[0], (execution::DomainReference{label_hash("resource-kind", "whisper:model-binding"), false, std::nullopt}));
    EXPECT_EQ(rows[0].references[1], system);
    EXPECT_EQ(rows[0].references[2], system);
    EXPECT_EQ(rows[0].class_byte, 1);
    EXPECT_EQ(rows[0].entry_byte, 1);
    // Without statistics lookup nothing is skipped, and nothing of the ledger is read.
    EXPECT_FALSE(rows[0].statistics);
    EXPECT_FALSE(rows[0].gate);

    EXPECT_EQ(rows[1].physical_device, "gpu-7");
    EXPECT_EQ(rows[1].device_number, 2u);
    // For a device entry the resource-kind reference carries the flag and heap number too, not
    // just the domain reference.
    EXPECT_EQ(rows[1].references[0], (execution::DomainReference{label_hash("resource-kind", "aux:vad:pinned"), true, 2u}));
    EXPECT_EQ(rows[1].references[1], (execution::DomainReference{label_hash("domain-physical-device", "gpu-7"), true, 2u}));
    EXPECT_EQ(rows[1].class_byte, 2) << "only the same heap of the device counts";
    EXPECT_EQ(rows[1].entry_byte, 0);

    auto quiet = handle;
    quiet.recording = false;
    EXPECT_TRUE(reservation_domain_rows(entries, classes, quiet).empty());
}

// Kinds 1, 2 and 4 are taken as engine-owned and 3 as private. Both plans must be of one class,
// and the same one; the numbers may differ within it, as when an owner of kind 2 accepts a plan of
// kinds 1 and 4.
TEST(OwnerDomainRows, RebindingChecksTheOwnershipClassOfBothPlans) {
    struct Case {
        const char* name;
        std::vector<uint32_t> held, received;
        const char* error;  // none: rebound
    };
    // An unsupported kind is reported even beside a supported one: {2, 9} names 9. The empty lists
    // still make a group, but one without requests, and this is refused whether it is the owner's
    // plan or the new one.
    const Case cases[] = {
        {"private owner, engine plan", {3}, {1}, "native memory transaction requires backend-private requests but received engine-owned"},
        {"engine owner, private plan", {1, 4}, {3}, "native memory transaction requires engine-owned requests but received backend-private"},
        {"unsupported kind in the plan", {1}, {2, 9}, "native memory allocation transaction contains unsupported request kind 9"},
        {"mixed plan", {1}, {1, 3}, "native memory allocation transaction mixes engine-owned and GRAPH_PRIVATE requests"},
        {"empty plan", {3}, {}, "native memory allocation transaction contains no requests"},
        {"owner without requests", {}, {1}, "native memory allocation transaction contains no requests"},
        {"same class", {2}, {1, 4}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionScope scope;
        {
            NativeAllocationOwner owner = admitted_owner(scope, plan_of(c.held, 4096, {0}));
            // The new plan asks for half the held peak, so its size fits and only the classes can
            // cause a refusal.
            auto rebound = rebind_owner_plan(std::move(owner), plan_of(c.received, 2048, {1, 3}));
            if (c.error) {
                ASSERT_FALSE(rebound);
                EXPECT_EQ(rebound.error().to_string(), c.error);
                // The owner was dropped with its reservation and lease.
                EXPECT_EQ(scope.system().pending, 0u);
                EXPECT_EQ(AdmissionScope::live_leases(), 0u);
                continue;
            }
            ASSERT_TRUE(rebound) << rebound.error().to_string();
            const auto rows = attached_rows(*rebound);
            ASSERT_EQ(rows.size(), 1u);
            // The figures come from the new plan: 2048 / 4 = 512 retained, and classes 1 and 3
            // combine to 3.
            EXPECT_EQ(rows[0].bytes, (std::array<uint64_t, 3>{2048, 2048, 512}));
            EXPECT_EQ(rows[0].class_byte, 3);
            // The old attachment is replaced; had the new one been added beside it, there would be
            // two.
            EXPECT_EQ(rebound->domain_attachments.size(), 1u);
        }
        scope.expect_empty();
    }
}

TEST(OwnerDomainRows, ARebindThatDoesNotFitDropsTheOwner) {
    AdmissionScope scope;
    NativeAllocationOwner owner = admitted_owner(scope, plan_of({1}, 4096, {0}));
    // The new peak of 8192 is above the 4096 the owner reserved. The claim still reports 1 GiB
    // free, so it is the held reservation that sets the limit.
    auto rebound = rebind_owner_plan(std::move(owner), plan_of({1}, 8192, {0}));
    ASSERT_FALSE(rebound);
    EXPECT_EQ(rebound.error().kind, NativeMemoryAdmissionError::Kind::ExecutionMemory);
    // Checked while the failed result is still in scope, so the refusal itself must have released
    // the reservation and the lease.
    scope.expect_empty();
}

}  // namespace
}  // namespace vestral::memory_admission::test
