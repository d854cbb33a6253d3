// The admission transaction on hand-made quotes and statistics: observation checks, planning of
// claims with residuals and placeholders, the headroom check, the gate wait, error notes, the
// adapter's layout checks and the scheduler plan commit outcome.
#include <chrono>

#include "admission_fixture.h"
#include "ggml_runtime/job_cancel.h"
#include "runtime_vocabulary/stage_failure.h"
#include "memory_admission/admission_transaction.h"
#include "memory_admission/native_allocation.h"
#include "memory_admission/terminal_evidence.h"

namespace vestral::memory_admission::test {
namespace {

using ggml_runtime::BackendProvider;

// Builds a record that the observation accepts as it stands, so a test can spoil one field and
// know what caused the error. In these tests kind 1 goes with a device byte, and kind 2 with none
// for system memory.
NativeMemoryStats stats(uint32_t kind, uint8_t device = 0, uint64_t generation = 1) {
    NativeMemoryStats s{};
    s.struct_size = sizeof(s);
    s.memory_kind = kind;
    // The identity is one byte repeated, so 0x22 shows in texts as a UUID made of 2s. Device 0
    // leaves the field zeroed, which a device-local heap may not have.
    if (device != 0) std::fill(std::begin(s.device_uuid), std::end(s.device_uuid), device);
    s.stats_generation = generation;
    // 8 GiB in total with 4 GiB free, far above the few bytes most tests claim, so these figures
    // do not cause a refusal by themselves.
    s.total_bytes = 8ull << 30;
    s.device_free_bytes = 4ull << 30;
    return s;
}

// Builds one quoted item. The request number matters: an item is accepted only if its group has
// semantics for that request.
NativeQuoteItem item(uint64_t request, uint32_t kind, uint8_t device, uint64_t bytes, uint32_t flags = GGML_QUOTE_ITEM_EXACT_SIZED) {
    NativeQuoteItem i{};
    i.struct_size = sizeof(i);
    i.request_id = request;
    i.memory_kind = kind;
    if (device != 0) std::fill(std::begin(i.device_uuid), std::end(i.device_uuid), device);
    // Peak and resident are equal, so an item of 30 bytes counts as 30 whichever of the figures a
    // check reads.
    i.quoted_bytes = i.peak_bytes = i.resident_bytes = bytes;
    i.confidence_flags = flags;
    return i;
}

// Assembles a consistent group from items and statistics. Passing 0 for aggregate means "the sum
// of the items"; any other value replaces that sum and can leave a residual that no item explains.
BackendQuoteGroup group(std::string id, std::vector<NativeQuoteItem> items, std::vector<NativeMemoryStats> records,
                        uint64_t aggregate = 0, uint32_t quote_flags = 0) {
    BackendQuoteGroup g;
    g.group_id = std::move(id);
    g.quote_items = std::move(items);
    g.statistics = std::move(records);
    g.quote_token.struct_size = sizeof(g.quote_token);
    // Matches the default generation in stats(); a record with another generation would make the
    // group's quote stale.
    g.quote_token.quote_generation = 1;
    g.quote_token.quote_flags = quote_flags;
    for (const auto& i : g.quote_items) g.quote_token.quoted_aggregate_bytes += i.peak_bytes;
    // With two items of 30 the loop gives 60. An aggregate of 100 overrides it and leaves 40 bytes
    // that planning has to place somewhere.
    if (aggregate != 0) g.quote_token.quoted_aggregate_bytes = aggregate;
    // These semantics serve the group's single request, and their resource name "res" is the
    // prefix of the identifiers that planning derives for residuals and placeholders.
    g.default_semantics = {"res", 1, 0x3F};
    g.provider = BackendProvider::Cuda;
    // The request keeps the number it was created with. Items for request 0 find their semantics
    // through it, while an item for request 5 does not.
    auto request = new_native_memory_request();
    request.request_kind = GGML_MEMORY_REQUEST_BUFFER;
    g.requests.push_back(request);
    return g;
}

// Reduces a plan to one comparable string, with "ok" for success, so that accepted and refused
// groups can be listed side by side.
std::string plan_error(std::vector<BackendQuoteGroup> groups) {
    auto plan = admit_native_claims(std::move(groups));
    return plan ? std::string("ok") : plan.error().to_string();
}

// Moves the group into a vector; a braced initializer list would copy it, since its elements are
// const.
std::vector<BackendQuoteGroup> one(BackendQuoteGroup g) {
    std::vector<BackendQuoteGroup> v;
    v.push_back(std::move(g));
    return v;
}

// Each case spoils one aspect of an otherwise valid record, so the text it expects belongs to that
// check alone. A null text means that the record must be accepted.
TEST(Observation, StatisticsRecordsAreCheckedInOrder) {
    struct Case {
        const char* name;
        void (*edit)(NativeMemoryStats&);
        const char* text;
    };
    const Case cases[] = {
        {"stale generation", [](auto& s) { s.stats_generation = 7; },
         "native memory backend group 'g' quote is stale: quote generation 8, fresh stats generation 7"},
        {"short record", [](auto& s) { s.struct_size = 151; }, "native memory backend group 'g' returned an incompatible stats layout"},
        {"degraded", [](auto& s) { s.device_health = 1; }, nullptr},
        {"quarantined", [](auto& s) { s.device_health = 2; },
         "native memory backend group 'g' is unhealthy: health=2, status=0, native_error=0, quarantine_generation=0"},
        {"lost",
         [](auto& s) {
             s.device_health = 3;
             s.last_status = 3;
             s.last_native_error = -5;
             s.quarantine_generation = 9;
         },
         "native memory backend group 'g' is unhealthy: health=3, status=3, native_error=-5, quarantine_generation=9"},
        {"unknown health", [](auto& s) { s.device_health = 9; }, "native memory backend group 'g' returned unknown health 9"},
        {"no live budget", [](auto& s) { s.flags = GGML_MEMORY_STATS_NO_LIVE_BUDGET; },
         "native memory backend group 'g' cannot report a live budget for heap 0"},
        {"device heap without identity",
         [](auto& s) {
             // Erases the identity that stats() filled in while the kind stays device-local. The
             // heap index is changed as well, so that the text shows it is the record's own index
             // that is reported.
             std::fill(std::begin(s.device_uuid), std::end(s.device_uuid), 0);
             s.heap_index = 2;
         },
         "device-local native memory heap 2 has no canonical physical-device identity"},
        {"unknown kind", [](auto& s) { s.memory_kind = 7; }, "native memory domain kind 7 is unsupported"},
        {"no size", [](auto& s) { s.total_bytes = 0; }, "native memory backend group 'g' returned invalid stats for heap 0"},
        {"overflowing owned bytes",
         [](auto& s) {
             // The sum of live and cached bytes would wrap around to 0, so it has to be refused
             // and not read as "nothing owned".
             s.backend_owned_live_bytes = UINT64_MAX;
             s.backend_owned_cached_bytes = 1;
         },
         "native memory admission arithmetic overflowed during backend-owned live plus cached bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record carries generation 8 and the call below passes 8 as the quote's generation.
        // The two agree unless a case edits the record.
        NativeMemoryStats s = stats(1, 0x11, 8);
        c.edit(s);
        auto observed = observe_backend_group_stats("g", BackendProvider::Cuda, {s}, true, 8);
        if (c.text == nullptr) {
            EXPECT_TRUE(observed);
        } else {
            ASSERT_FALSE(observed);
            EXPECT_EQ(observed.error().to_string(), c.text);
        }
    }
    // After allocation the generation is not checked.
    EXPECT_TRUE(observe_backend_group_stats("g", BackendProvider::Cuda, {stats(2, 0, 7)}, false, 8));
}

// Generations and request numbers are unsigned 64-bit values, while the native error is signed.
// Formatting one through the other's type would go unnoticed with small numbers, so these lie at
// the ends of the ranges.
TEST(Observation, FiguresAtAndAbove2To63ReadAsUnsigned) {
    // 9223372036854775808, the first value a signed 64-bit integer cannot hold; printed as signed
    // it would turn negative.
    constexpr uint64_t kHigh = 1ull << 63;
    NativeMemoryStats stale = stats(1, 0x11, UINT64_MAX);
    auto observed = observe_backend_group_stats("g", BackendProvider::Cuda, {stale}, true, kHigh);
    ASSERT_FALSE(observed);
    EXPECT_EQ(observed.error().to_string(), "native memory backend group 'g' quote is stale: quote generation "
                                            "9223372036854775808, fresh stats generation 18446744073709551615");
    NativeMemoryStats lost = stats(1, 0x11, kHigh);
    lost.device_health = 3;
    lost.last_status = -2;
    // Has the same bit pattern as kHigh, yet must be printed with a minus sign because this field
    // is signed.
    lost.last_native_error = INT64_MIN;
    lost.quarantine_generation = UINT64_MAX;
    // The generation check is switched off here. Otherwise 0 against kHigh would be reported as a
    // stale quote before the health is looked at.
    observed = observe_backend_group_stats("g", BackendProvider::Cuda, {lost}, false, 0);
    ASSERT_FALSE(observed);
    EXPECT_EQ(observed.error().to_string(),
              "native memory backend group 'g' is unhealthy: health=3, status=-2, native_error=-9223372036854775808, "
              "quarantine_generation=18446744073709551615");
    // Reaches the number through the request id: no request in the group has it, so the error has
    // to spell it out.
    EXPECT_EQ(plan_error(one(group("g", {item(kHigh + 1, 2, 0, 4)}, {stats(2)}))),
              "native memory backend group 'g' has no phase/lifetime semantics for request 9223372036854775809");
}

// Two groups observe the same heap. What each backend owns is separate and adds up, whereas the
// device's used bytes are one fact reported twice, so adding those would count the heap double.
TEST(Observation, GroupsSumOwnedBytesButNotDeviceFigures) {
    NativeMemoryStats a = stats(1, 0x11), b = stats(1, 0x11);
    a.backend_owned_live_bytes = 10;
    b.backend_owned_live_bytes = 20;
    a.device_used_bytes = 100;
    b.device_used_bytes = 70;
    auto plan = admit_native_claims({group("a", {item(0, 1, 0x11, 4)}, {a}), group("b", {item(0, 1, 0x11, 4)}, {b})});
    ASSERT_TRUE(plan) << plan.error().to_string();
    const DomainObservation& o = plan->observations.begin()->second;
    EXPECT_EQ(o.live_bytes, 30u);
    // The larger of 100 and 70, not their sum of 170.
    EXPECT_EQ(o.device_used_bytes, 100u);
    // Both groups name the same heap, so their claims merge into one whose peak is 4 + 4 = 8.
    ASSERT_EQ(plan->domain_claims.size(), 1u);
    EXPECT_EQ(plan->domain_claims[0].peak, 8u);
}

// The inputs are mostly valid apart from one defect, which ties each text to its check. The
// accepted variants mark where a check stops applying.
TEST(Planning, GroupsAndItemsAreCheckedInOrder) {
    // An id of blanks only counts as empty, and this is reported although the group has no items
    // either.
    EXPECT_EQ(plan_error(one(group(" \t", {}, {stats(2)}))), "native memory backend group id must not be empty");
    EXPECT_EQ(plan_error({group("g", {}, {stats(2)}), group("g", {}, {stats(2)})}), "native memory backend group id 'g' appears more than once");
    // Ids are compared as written: the trailing space makes "g " a second group, not a duplicate
    // of "g".
    EXPECT_EQ(plan_error({group("g", {item(0, 2, 0, 4)}, {stats(2)}), group("g ", {item(0, 2, 0, 4)}, {stats(2)})}), "ok");
    EXPECT_EQ(plan_error(one(group("g", {item(0, 2, 0, 4)}, {}))), "native memory backend group 'g' returned no fresh stats");
    EXPECT_EQ(plan_error(one(group("g", {item(5, 2, 0, 4)}, {stats(2)}))),
              "native memory backend group 'g' has no phase/lifetime semantics for request 5");
    EXPECT_EQ(plan_error(one(group("g", {item(0, 2, 0, 4, 0x03)}, {stats(2)}))), "native memory claim has invalid confidence flags 0x00000003");
    // The same bits as the refused 0x03 with 0x40 added, which makes the combination acceptable.
    EXPECT_EQ(plan_error(one(group("g", {item(0, 2, 0, 4, 0x43)}, {stats(2)}))), "ok");
    // Having statistics is not enough: they must cover the item's own domain. Here the only record
    // describes system memory while the item sits on a device heap.
    EXPECT_EQ(plan_error(one(group("g", {item(0, 1, 0x22, 4)}, {stats(2)}))),
              "native memory backend group 'g' has no fresh stats for device/uuid:22222222222222222222222222222222/heap-0");
    NativeQuoteItem short_item = item(0, 2, 0, 4);
    short_item.struct_size = 95;
    EXPECT_EQ(plan_error(one(group("g", {short_item}, {stats(2)}))), "native memory backend group 'g' returned an incompatible claim layout");
}

// A residual is the part of a group's aggregate that its items do not explain. It can be placed
// only when the items point to a single domain; with several, the split is unknown and planning
// fails.
TEST(Planning, AResidualGoesToItsOnlyCandidateDomain) {
    // Items of 30 on two domains against an aggregate of 100: two candidates.
    EXPECT_EQ(plan_error(one(group("g", {item(0, 2, 0, 30), item(0, 1, 0x11, 30)}, {stats(2), stats(1, 0x11)}, 100))),
              "native memory backend group 'g' has a provisional aggregate estimate spanning 2 possible domains");
    // Both items lie on the device heap, so it is the only candidate even though system memory was
    // observed too. The residual is 100 - 30 - 30 = 40.
    auto plan = admit_native_claims(one(group("g", {item(0, 1, 0x11, 30), item(0, 1, 0x11, 30)}, {stats(2), stats(1, 0x11)}, 100)));
    ASSERT_TRUE(plan) << plan.error().to_string();
    // The residual is added behind the footprints of the items, so it is the last one.
    const PlannedFootprint& residual = plan->footprints.back();
    EXPECT_EQ(residual.footprint.resource_id, "res/native-provisional-estimate/g");
    EXPECT_EQ(residual.footprint.peak, 40u);
    EXPECT_EQ(residual.claim_class, 2);
    // Items that make up the aggregate leave no residual.
    auto exact = admit_native_claims(one(group("g", {item(0, 2, 0, 50), item(0, 2, 0, 50)}, {stats(2)}, 100)));
    ASSERT_TRUE(exact);
    // The items' 50 + 50 reach the aggregate of 100, leaving one footprint per item.
    EXPECT_EQ(exact->footprints.size(), 2u);
}

// A provisional quote may still change where its memory ends up, so each observed domain takes
// part in the plan, including those for which no item was quoted.
TEST(Planning, AProvisionalQuotePlacesZeroPlaceholdersOnEveryOtherObservedDomain) {
    auto plan = admit_native_claims(one(group("g", {item(0, 1, 0x11, 30)}, {stats(2), stats(1, 0x11), stats(1, 0x33)}, 0,
                                              GGML_QUOTE_FLAG_PROVISIONAL)));
    ASSERT_TRUE(plan) << plan.error().to_string();
    // One footprint for the item plus one placeholder for each of the two other domains, system
    // memory and device 0x33.
    ASSERT_EQ(plan->footprints.size(), 3u);
    // Starts at 1 because index 0 is the quoted item's own footprint.
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(plan->footprints[i].footprint.resource_id, "res/native-residual/g");
        // Placeholders add a domain to the plan without adding bytes to it.
        EXPECT_EQ(plan->footprints[i].footprint.peak, 0u);
    }
    // The flag reaches the claim on the item's own domain as well as those of the placeholders.
    for (const auto& claim : plan->domain_claims) EXPECT_TRUE(claim.provisional);
}

TEST(Owner, OpaqueDriverCostsNeedHeadroom) {
    // Created with a headroom of 0, which is what this test needs; the fixture for the gate tests
    // below uses 1 MiB.
    auto ledger = std::make_shared<ExecutionMemoryLedger>(0);
    // The plan itself succeeds with this flag. The missing headroom is noticed only on admission,
    // where the ledger is known.
    auto plan = admit_native_claims(one(group("g", {item(0, 2, 0, 4)}, {stats(2)}, 0, GGML_QUOTE_FLAG_OPAQUE_DRIVER)));
    ASSERT_TRUE(plan);
    auto admitted = admit_native_owner(std::move(*plan), ledger, std::nullopt);
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().to_string(),
              "native memory backend group 'g' requires non-zero physical-domain headroom for opaque driver costs");
    // The refusal comes without a trace in the ledger: the domain's snapshot equals a default one.
    EXPECT_EQ(ledger->domain_snapshot(MemoryDomain::system_memory()), DomainMemorySnapshot{});
}

// A CPU group of one buffer request, and a provisional system-memory reservation of another
// cohort that holds the domain's gate.
struct HeldSystemMemory {
    // Members are destroyed in reverse order, so the holder is released before the runner and the
    // ledger declared above it.
    std::shared_ptr<ExecutionMemoryLedger> ledger = std::make_shared<ExecutionMemoryLedger>(1u << 20);
    GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu);
    ExecutionMemoryReservation holder;

    HeldSystemMemory() {
        DomainClaim claim;
        claim.cohort = 1;
        claim.resource_id = "other";
        claim.free_bytes = 1ull << 30;
        claim.total_bytes = 2ull << 30;
        claim.peak = claim.retained = 4096;
        // Provisional is what makes this claim hold the domain's gate, and so makes the waiting
        // plan wait, even though 4096 bytes are tiny next to the free memory.
        claim.provisional = true;
        holder = std::move(*ledger->reserve({claim}, false, 0, MemoryPlacement{}));
    }
    // Quotes 4096 bytes from the real CPU backend, so the claim falls on system memory, the domain
    // that the holder keeps closed. Each call produces a new plan, since admission consumes it.
    AdmissionPlan plan() const {
        auto handle = resolve_backend_memory_api(runner.backend->get());
        auto request = new_native_memory_request();
        request.request_kind = GGML_MEMORY_REQUEST_BUFFER;
        request.request_id = 1;
        request.requested_bytes = 4096;
        const RequestSemantics s{"waiter", 1, 0x3F};
        // The semantics are keyed by request number, so the key 1 has to match the request_id set
        // above. The name "waiter" in them is the one quoted by the gate error.
        auto g = describe_backend_memory("waiter", "cpu:cpu", *handle, {request}, {{1, s}}, s);
        return std::move(*admit_native_claims(one(std::move(*g))));
    }
};

// The gate is never opened during this test, so the wait can end only at its deadline. Time comes
// from the clock passed in, and no real sleeping takes place.
TEST(Owner, TheGateWaitBacksOffToThirtyTwoMillisecondsUntilTheDeadline) {
    HeldSystemMemory held;
    auto now = std::chrono::steady_clock::time_point{};
    std::vector<int64_t> sleeps;
    // The two functions stand in for reading the time and for sleeping. Each sleep records the
    // duration asked for but moves the time on by a whole second, which keeps the number of rounds
    // small.
    const WaitClock clock{[&] { return now; }, [&](std::chrono::milliseconds d) {
                                   sleeps.push_back(d.count());
                                   now += std::chrono::seconds(1);
                               }};
    auto admitted = admit_native_owner(held.plan(), held.ledger, 2, clock);
    ASSERT_FALSE(admitted);
    EXPECT_TRUE(admitted.error().to_string().starts_with(
        "memory domain system-memory is held exclusively by another provisional candidate while reserving 'waiter'"))
        << admitted.error().to_string();
    // At one simulated second per sleep, 30 sleeps amount to a deadline of 30 seconds. The size
    // has to be asserted first, because the next line reads seven elements.
    ASSERT_EQ(sleeps.size(), 30u);
    // The wait doubles from 1 ms and stays at 32 ms once it gets there.
    EXPECT_EQ(std::vector<int64_t>(sleeps.begin(), sleeps.begin() + 7), (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 32}));
}

// Cancels from within the first sleep, so the request arrives while the waiter is between two
// attempts on the gate.
TEST(Owner, CancellationDuringTheSleepEndsTheWaitRightAfterIt) {
    HeldSystemMemory held;
    ggml_runtime::JobCancelToken token = ggml_runtime::new_job_cancel_token();
    ggml_runtime::JobCancelTokenGuard guard(token);
    int sleeps = 0;
    // This clock stands still, so the deadline can never be reached and cancellation is the only
    // way out of the wait.
    const WaitClock clock{[] { return std::chrono::steady_clock::time_point{}; }, [&](std::chrono::milliseconds) {
                                   ++sleeps;
                                   ggml_runtime::request_cancel(token);
                               }};
    auto admitted = admit_native_owner(held.plan(), held.ledger, 2, clock);
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().kind, NativeMemoryAdmissionError::Kind::CanceledAtDomainGate);
    // The cancellation is noticed right after the sleep in which it came, before another one
    // begins.
    EXPECT_EQ(sleeps, 1);
    ggml_runtime::StageFailureCapture capture;
    // A cancellation is not reported as an admission failure: the text carries no stage, and
    // nothing is noted even though recording is on, as the empty capture below shows.
    EXPECT_EQ(note_admission_failure("weight-host-import", admitted.error(), true).to_string(),
              "ggml graph compute canceled by transcription control");
    EXPECT_FALSE(capture.first());
}

// The recording switch covers ordinary refusals; an unhealthy device is noted regardless. The
// false passed below is that switch.
TEST(Notes, DeviceFaultsAreNotedWithClassTwoEvenWhenRecordingIsOff) {
    ggml_runtime::StageFailureCapture capture;
    // The 3 is the health value that the text repeats; the remaining figures stay 0.
    const auto unhealthy = group_error(NativeMemoryAdmissionError::Kind::UnhealthyBackend, "g", 3);
    EXPECT_EQ(note_admission_failure("context-buffer", unhealthy, false).to_string(),
              "native physical-memory admission failed during context-buffer: native memory backend group 'g' is unhealthy: "
              "health=3, status=0, native_error=0, quarantine_generation=0");
    ASSERT_TRUE(capture.first());
    EXPECT_EQ(capture.first()->kind, 2);
    EXPECT_EQ(capture.first()->stage, "context-buffer");
}

TEST(Adapter, TableLayoutIsCheckedBeforeUse) {
    // The temporary runner lives until the end of this statement, so the table is copied while its
    // backend still exists. The copies below can then be altered without touching the backend's
    // own table.
    const ggml_backend_memory_api_v1 good = *resolve_backend_memory_api(runner_of(GraphBackendKind::Cpu).backend->get())->api;
    EXPECT_TRUE(check_memory_api_layout(good));
    // Three copies with one defect each: too short, wrong version, and a missing entry. They share
    // one text, so the message does not tell which of them it was.
    auto small = good, version = good, missing = good;
    small.struct_size = 63;
    version.version = 2;
    missing.info = nullptr;
    for (const auto* api : {&small, &version, &missing}) {
        EXPECT_EQ(check_memory_api_layout(*api).error().to_string(), "backend memory ABI v1 has an incompatible layout or version");
    }
    // A null backend is reported as having no memory ABI, which is a different error from a table
    // with a bad layout.
    EXPECT_EQ(resolve_backend_memory_api(nullptr).error().to_string(), "backend memory ABI is unavailable");
}

TEST(Adapter, AQuoteOverNoRequestsAndMixedBackends) {
    GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu);
    auto handle = resolve_backend_memory_api(runner.backend->get());
    ASSERT_TRUE(handle);
    // Quoting nothing succeeds with an empty item list; it is not treated as an error.
    auto empty = quote_backend_memory(handle->api, handle->backend, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->first.empty());
    auto foreign = new_native_memory_request();
    // A made-up handle that differs from the backend being quoted, which is enough for the request
    // to be refused as foreign.
    foreign.primary_backend = 0x1234;
    EXPECT_EQ(quote_backend_memory(handle->api, handle->backend, {foreign}).error().to_string(),
              "backend memory quote mixed requests from different primary backends");
}

// What a backend's private reservation announces on its counting pass, and what its second pass saw.
struct ReservePasses {
    uint32_t announced = 0;
    bool array_given = false;
    uint32_t count_given = 0;
};
// Kept at namespace scope because the table entry is a plain function pointer and cannot carry
// state of its own.
ReservePasses reserve_passes;

// Takes the place of a backend's reserve_private entry. It reserves nothing and always reports
// success, recording only how the adapter calls it.
int32_t counting_reserve(const ggml_backend_memory_api_v1*, const ggml_backend_memory_request_v1*, uint32_t,
                         const ggml_backend_memory_quote_token_v1*, ggml_backend_memory_quote_item_v1* items,
                         uint32_t* inout_count) {
    // A null array marks the counting pass. On the second pass the incoming count has to be saved
    // here, since the line after this block overwrites it with the announced number.
    if (items != nullptr) {
        reserve_passes.array_given = true;
        reserve_passes.count_given = *inout_count;
    }
    *inout_count = reserve_passes.announced;
    return 0;
}

// The second pass is sized by the first: a reservation that announced no item still gets an array
// to reserve with, but is told it has room for none.
TEST(Adapter, APrivateReservationsSecondPassIsSizedByItsFirst) {
    GgmlGraphRunner runner = runner_of(GraphBackendKind::Cpu);
    auto handle = resolve_backend_memory_api(runner.backend->get());
    ASSERT_TRUE(handle);
    // A copy in which one entry is replaced; the remaining entries are still those of the CPU
    // backend. The handle below points to this local, so it must live as long as the handle is
    // used.
    ggml_backend_memory_api_v1 api = *handle->api;
    api.reserve_private = counting_reserve;
    const BackendMemoryHandle counting{&api, handle->backend, handle->device};
    NativeQuoteToken token{};
    token.struct_size = sizeof(token);
    for (uint32_t announced : {0u, 2u}) {
        SCOPED_TRACE(announced);
        // Resets the recorded values along with setting the announced count, so a result from the
        // previous round cannot satisfy the checks.
        reserve_passes = {.announced = announced};
        auto reserved = reserve_private_backend_memory(counting, {}, token);
        ASSERT_TRUE(reserved) << reserved.error().to_string();
        EXPECT_EQ(reserved->size(), announced);
        // Expected for 0 announced items as well, where the count given alongside the array must
        // then be 0.
        EXPECT_TRUE(reserve_passes.array_given);
        EXPECT_EQ(reserve_passes.count_given, announced);
    }
}

// The second argument carries the flags of a failed commit. Read together, the three calls show 3
// as possibly mutated with the release proven, 1 as the release unproven, and 0 as unchanged with
// no release needed.
TEST(TerminalOutcome, APlanCommitFailureCarriesItsMutationProof) {
    // No resource domains are supplied, which the debug form shows as Unavailable.
    const BackendTerminalIdentity identity{BackendProvider::Cuda, "CUDA0", std::nullopt};
    const auto mutated = scheduler_commit_outcome(-2, 3, identity, {{}, 1});
    // Status -2 is ggml's allocation failure and is classified as Capacity. The mutation proof
    // comes from the flags, not from the status.
    EXPECT_EQ(mutated.status.kind, BackendStatusName::Capacity);
    EXPECT_EQ(mutated.mutation, MutationProof::MayHaveMutated);
    EXPECT_EQ(mutated.release_proof, ReleaseProof::Proven);
    const auto unchanged = scheduler_commit_outcome(-2, 0, identity, {{}, 1});
    EXPECT_EQ(unchanged.mutation, MutationProof::ProvenUnchanged);
    EXPECT_EQ(unchanged.release_proof, ReleaseProof::NotRequired);
    // Pins the whole debug form, since error texts elsewhere embed it. The evidence passed in as
    // {{}, 1} appears as no receipts and one unavailable backend.
    EXPECT_EQ(debug_form(unchanged),
              "BackendTerminalOutcome { stage: SchedulerPlanCommit, identity: BackendTerminalIdentity { provider: Cuda, "
              "stable_device_id: \"CUDA0\", resource_domains: Unavailable }, status: Capacity, mutation: ProvenUnchanged, "
              "device_health: Unavailable, release_proof: NotRequired, evidence: BackendTerminalEvidence { receipts: [], "
              "unavailable_backend_count: 1 } }");
    EXPECT_EQ(scheduler_commit_outcome(-2, 1, identity, {{}, 1}).release_proof, ReleaseProof::Unproven);
}

TEST(TerminalOutcome, OwnerAttachedAllocationTexts) {
    using K = OwnerAttachedAllocationError::Kind;
    const BackendTerminalIdentity identity{BackendProvider::Cuda, "CUDA0", std::nullopt};
    const auto outcome = std::make_shared<const BackendTerminalOutcome>(scheduler_commit_outcome(-2, 0, identity, {{}, 1}));
    // The expected texts embed this string instead of a literal, so the test checks only how each
    // kind wraps the outcome; the form itself is pinned by the test above.
    const std::string shown = debug_form(*outcome);
    // A transaction error is passed on with its own words and no added prefix, so the expected
    // text in the first case equals the detail put in.
    const std::string transaction = NativeMemoryTransactionError{NativeMemoryTransactionError::Kind::NoRequests}.to_string();
    struct Case {
        OwnerAttachedAllocationError error;
        std::string text;
    };
    const Case cases[] = {
        {{K::Transaction, {}, nullptr, false, transaction}, "native memory allocation transaction contains no requests"},
        {{K::QuoteTokenValidationFailed, "cuda:0", outcome, false, "stale token"},
         "native quote-token validation failed for owner group 'cuda:0' (outcome=" + shown + "): stale token"},
        {{K::CommitFailed, {}, outcome, true, "commit refused"},
         "native owner-attached allocation commit failed (quarantined=true): commit refused (scheduler terminal outcome=" + shown + ")"},
        {{K::PostAllocationStatsFailed, {}, nullptr, false, "no stats"},
         "owner-attached post-allocation stats failed and were quarantined: no stats"},
        {{K::BrokerCommitFailed, {}, nullptr, false, "ledger full"}, "owner-attached broker commit failed and was quarantined: ledger full"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_native_allocation_error(c.error), c.text);
}

// The same record is read for two providers to show that the provider decides which figures are
// usable, and a record with a wrong size yields no figures at all.
TEST(TerminalOutcome, ReceiptsReadTheStatisticsTheProviderCanVouchFor) {
    NativeMemoryStats unknown = stats(2), short_record = stats(2);
    unknown.device_health = 7;
    unknown.backend_owned_live_bytes = 10;
    unknown.backend_owned_cached_bytes = 5;
    short_record.struct_size = 151;
    // Health 7 is not a known value, yet its number is kept in the receipt. The owned bytes are
    // still used: 10 live plus 5 cached give the high water of 15.
    const auto cpu = receipt_from_stats(unknown, BackendProvider::Cpu, ReceiptLifecycle::TerminalFailure);
    EXPECT_EQ(debug_form(cpu.device_health), "Unknown(7)");
    EXPECT_EQ(cpu.backend_owned_observed_high_water_bytes.known, 15u);
    const auto cuda = receipt_from_stats(unknown, BackendProvider::Cuda, ReceiptLifecycle::TerminalFailure);
    // The record holds 10 live bytes, but for this provider the owned figures count as incomplete,
    // so the receipt gives a reason in place of a number.
    EXPECT_FALSE(cuda.backend_owned_live_bytes.known);
    EXPECT_EQ(cuda.backend_owned_live_bytes.reason, UnknownBytesReason::ProviderOwnedAccountingIncomplete);
    const auto incompatible = receipt_from_stats(short_record, BackendProvider::Cpu, ReceiptLifecycle::TerminalFailure);
    EXPECT_EQ(incompatible.device_health.kind, DeviceHealthName::Unavailable);
    // Each unread figure carries the cause, which tells a record of the wrong size apart from a
    // provider with incomplete accounting.
    EXPECT_EQ(incompatible.total_bytes.reason, UnknownBytesReason::IncompatibleStats);
    // Terminal evidence over no backend never reads as complete.
    const auto outcome = build_backend_terminal_outcome({}, collect_backend_terminal_evidence({}, 0), TerminalStage::EngineOwnedCommit,
                                                        -2, MutationProof::ProvenUnchanged, ReleaseProof::Unproven);
    // The evidence was collected with a count of 0, and the outcome still reports one unavailable
    // backend, so an empty receipt list cannot be mistaken for full coverage.
    EXPECT_EQ(outcome.evidence.unavailable_backend_count, 1u);
}

}  // namespace
}  // namespace vestral::memory_admission::test
