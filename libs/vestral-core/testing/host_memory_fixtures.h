#pragma once
// Fixtures of host-memory admission tests: a scope whose broker is a ledger of the test's own, a
// host whose memory figures the test sets, and a clock that moves only when the admission sleeps.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "execution/native_execution_scope.h"
#include "host_memory/host_state_admission.h"
#include "memory_admission/host_readings.h"

namespace vestral::testing {

inline constexpr std::uint64_t kGiB = 1ull << 30;

// With a receipt key the scope's lease ledger records receipts (owners are named in it).
struct BrokerScope {
    std::shared_ptr<memory_admission::ExecutionMemoryLedger> ledger = std::make_shared<memory_admission::ExecutionMemoryLedger>();
    std::shared_ptr<execution::MemoryLeaseLedger> leases = std::make_shared<execution::MemoryLeaseLedger>();
    std::optional<execution::PreviousNativeExecutionScope> previous;
    explicit BrokerScope(std::optional<std::array<std::uint8_t, 32>> receipt_key = std::nullopt) {
        execution::NativeExecutionScope scope;
        scope.owner_number = 77;
        scope.weight_owner_number = 77;
        scope.memory_broker = ledger;
        scope.lease_ledger.ledger = leases;
        scope.lease_ledger.owner_number = 77;
        scope.lease_ledger.receipt_key = receipt_key;
        scope.vad_runtime_cell = std::make_shared<execution::VadRuntimeCell>();
        previous.emplace(execution::enter_native_execution_scope(std::move(scope)));
    }
};

// A host of 16 GiB on the calling thread, counting observations.
struct FakeHost {
    std::atomic<std::uint64_t> free{8 * kGiB}, total{16 * kGiB};
    std::atomic<int> observations{0};
    execution::ScopedHostMemoryProbe probe{[this] {
        ++observations;
        return std::optional<execution::HostMemoryFigures>({free.load(), total.load()});
    }};
};

// Another cohort's provisional claim of 10 bytes, which holds the system-memory domain exclusively.
inline memory_admission::DomainClaim exclusive_system_memory_gate() {
    memory_admission::DomainClaim gate;
    gate.cohort = 999;
    gate.resource_id = "candidate";
    gate.free_bytes = 8 * kGiB;
    gate.total_bytes = 16 * kGiB;
    gate.peak = 10;
    gate.provisional = true;
    return gate;
}

struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void()> on_sleep;
    host_memory::HostAdmissionClock clock{[this] { return now; },
                                          [this](std::chrono::milliseconds d) {
                                              sleeps.push_back(d);
                                              now += d;
                                              if (on_sleep) on_sleep();
                                          }};
};

}  // namespace vestral::testing
