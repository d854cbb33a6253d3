// The direct graph-allocator road: what a failed commit's flags mean, a transaction that is not
// one engine-owned group, and the order of the domains an outcome names.
#include <ggml-cpu.h>

#include "admission_fixture.h"
#include "runtime_vocabulary/stage_failure.h"
#include "memory_admission/direct_gallocr.h"

namespace vestral::memory_admission::test {
namespace {

// A zero flag word means nothing changed, and 1 alone means memory changed with a known result.
// Every other value tested reports both a possible change and an uncertain outcome. So 3, which
// contains bit 1, is still uncertain, and a bit with no listed meaning such as 0x80000000 takes
// the cautious reading instead of being ignored.
TEST(DirectGallocr, CommitFlagsSayWhetherMemoryChangedAndWhetherTheStateIsKnown) {
    struct Case {
        uint32_t flags;
        bool mutated, uncertain;
    } cases[] = {{0, false, false}, {1, true, false}, {2, true, true}, {3, true, true},
                 {4, true, true},   {5, true, true},  {0x80000000u, true, true}};
    for (const auto& c : cases) {
        const auto meaning = gallocr_commit_flags(c.flags);
        EXPECT_EQ(meaning.may_have_mutated, c.mutated) << c.flags;
        EXPECT_EQ(meaning.outcome_uncertain, c.uncertain) << c.flags;
    }
}

// Id and size are the same for every request, so the cases below differ only in their kinds and
// grouping.
NativeMemoryRequest request_of_kind(uint32_t kind) {
    NativeMemoryRequest r = new_native_memory_request();
    r.request_kind = kind;
    r.request_id = 1;
    r.requested_bytes = 64;
    return r;
}

TEST(DirectGallocr, OnlyOneEngineOwnedGroupIsFinishedAndTheAllocatorIsFreedOtherwise) {
    struct Case {
        const char* name;
        // The outer list holds groups and the inner one the kinds in a group: {{1}, {1}} is two
        // groups, {{1, 3}} is one group of two requests, and {{}} is one group with none.
        std::vector<std::vector<uint32_t>> kinds;  // request kinds per group
        const char* message;
    } cases[] = {
        {"two groups", {{1}, {1}},
         "one standalone native owner cannot span 2 backend quote groups; use an owner-attached transaction"},
        {"mixed", {{1, 3}}, "native memory allocation transaction mixes engine-owned and GRAPH_PRIVATE requests"},
        {"unsupported kind", {{5}}, "native memory allocation transaction contains unsupported request kind 5"},
        {"no requests", {{}}, "native memory allocation transaction contains no requests"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdmittedNativeTransaction transaction;
        for (const auto& group : c.kinds) {
            BackendQuoteGroup g;
            g.group_id = "direct-gallocr";
            for (uint32_t kind : group) g.requests.push_back(request_of_kind(kind));
            transaction.plan.groups.push_back(std::move(g));
        }
        // Each case needs a new allocator, because the failing call consumes it and it must not be
        // touched afterwards.
        ggml_gallocr_t allocator = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
        ASSERT_NE(allocator, nullptr);
        // The capture has to exist before the call, since it is the failure raised inside the call
        // that it must hold.
        ggml_runtime::StageFailureCapture capture;
        // The allocator is handed over and freed by the failure (the sanitized build reports a leak otherwise).
        auto finished = finish_direct_gallocr(std::move(transaction), allocator, nullptr);
        ASSERT_FALSE(finished);
        // The reconciled error carries the stage in its text, while the captured detail below is
        // the bare message.
        const auto error = reconcile_direct_gallocr(finished.error());
        EXPECT_EQ(error.to_string(), std::string("native physical-memory admission failed during direct-gallocr/commit: ") + c.message);
        ASSERT_TRUE(capture.first());
        EXPECT_EQ(capture.first()->stage, "direct-gallocr/commit");
        EXPECT_EQ(capture.first()->detail, c.message);
    }
}

TEST(DirectGallocr, AnOutcomeNamesSystemMemoryFirstThenDevicesByKeyAndHeap) {
    const auto device = [](const char* key, uint32_t heap) {
        return MemoryDomain::dedicated_device(*normalize_physical_device_key(key), heap);
    };
    AdmissionPlan plan;
    // The claims are out of order and name uuid:b heap 0 twice, so six claims must give five
    // names. The key is compared before the heap: uuid:a heap 2 comes ahead of uuid:ab heap 0.
    for (const MemoryDomain& d : {device("uuid:b", 0), device("uuid:ab", 1), MemoryDomain::system_memory(), device("uuid:a", 2),
                                  device("uuid:ab", 0), device("uuid:b", 0)}) {
        plan.domain_claims.push_back(DomainClaim{.domain = d});
    }
    std::vector<std::string> shown;
    for (const auto& d : terminal_resource_domains(plan)) shown.push_back(d.display());
    EXPECT_EQ(shown, (std::vector<std::string>{"system-memory", "device/uuid:a/heap-2", "device/uuid:ab/heap-0",
                                               "device/uuid:ab/heap-1", "device/uuid:b/heap-0"}));
}

}  // namespace
}  // namespace vestral::memory_admission::test
