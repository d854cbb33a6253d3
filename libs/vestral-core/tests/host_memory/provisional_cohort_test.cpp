/*
 * Checks that a provisional reservation shuts out other threads' admissions but not further ones
 * made by the build that holds it. The main thread takes the gate inside a cohort guard and books
 * two more states under it. A worker then tries the same ledger, is made to wait, and passes once
 * the gate is dropped. The gate must stay held until the worker has paused at least once, or the
 * waiting would go untested.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "execution/native_execution_scope.h"
#include "host_memory/host_state_admission.h"
#include "memory_admission/host_readings.h"

namespace vestral::host_memory {
namespace {

using memory_admission::MemoryDomain;

// Fixed figures with ample free memory, so a refusal can come from the gate but not from a lack of
// bytes.
std::optional<execution::HostMemoryFigures> roomy_host() { return execution::HostMemoryFigures{8ull << 30, 16ull << 30}; }

// A build that holds a provisional system-memory reservation books more host state on its own
// thread: its later claims join the gate holder's cohort instead of being refused by its gate,
// while another thread's admission waits for the gate and then passes.
TEST(ProvisionalCohort, ABuildIsNotRefusedByItsOwnGate) {
    auto ledger = std::make_shared<memory_admission::ExecutionMemoryLedger>();
    execution::NativeExecutionScope scope;
    scope.owner_number = scope.weight_owner_number = 5;
    scope.memory_broker = ledger;
    scope.lease_ledger.ledger = std::make_shared<execution::MemoryLeaseLedger>();
    scope.vad_runtime_cell = std::make_shared<execution::VadRuntimeCell>();
    auto entered = execution::enter_native_execution_scope(scope);
    execution::ScopedHostMemoryProbe probe(roomy_host);

    std::optional<memory_admission::ExecutionMemoryReservation> gate;
    std::vector<AdmittedHostReservation> booked;
    {
        execution::ProvisionalCohortGuard cohort;
        memory_admission::DomainClaim claim;
        // Read while the guard is alive, so the claim carries the same cohort as the admissions in
        // the loop below.
        claim.cohort = execution::current_execution_cohort();
        claim.resource_id = "candidate-build";
        claim.free_bytes = 8ull << 30;
        claim.total_bytes = 16ull << 30;
        claim.peak = claim.retained = 4096;
        claim.provisional = true;
        auto reserved = ledger->reserve({claim}, true, 5, {.form = memory_admission::MemoryPlacement::kUnrecorded});
        ASSERT_TRUE(reserved.has_value()) << reserved.error().to_string();
        // Moved to the outer variable so that the gate outlives the cohort guard and is still held
        // when the worker starts.
        gate.emplace(std::move(*reserved));
        for (const char* id : {"weights", "buffers"}) {
            auto admitted = admit_host_state(id, 1024);
            ASSERT_TRUE(admitted.has_value()) << admitted.error().detail;
            booked.push_back(std::move(*admitted));
        }
        EXPECT_TRUE(ledger->domain_snapshot(MemoryDomain::system_memory()).exclusive_held);
    }

    std::atomic<int> waits{0};
    std::optional<std::expected<AdmittedHostReservation, StageFailure>> other;
    std::thread worker([&] {
        auto own = execution::enter_native_execution_scope(scope);
        execution::ScopedHostMemoryProbe worker_probe(roomy_host);
        HostAdmissionClock clock{[] { return std::chrono::steady_clock::now(); },
                                 [&](std::chrono::milliseconds d) {
                                     // Counts pauses for the main thread, which releases the gate
                                     // only after seeing one. The sleeps and the clock are real
                                     // here.
                                     ++waits;
                                     std::this_thread::sleep_for(d);
                                 }};
        other = admit_host_state("other-cohort", 512, clock);
    });
    while (waits.load() == 0) std::this_thread::yield();
    gate.reset();  // the build ends
    worker.join();
    // The result is read only after join, so the worker's write to it is complete.
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->has_value()) << (*other).error().detail;
    EXPECT_GE(waits.load(), 1);
    // The gate's 4096 bytes are gone and three admissions remain: 2 * 1024 + 512 = 2560.
    EXPECT_EQ(ledger->domain_snapshot(MemoryDomain::system_memory()).committed, 2560u);
}

}  // namespace
}  // namespace vestral::host_memory
