#pragma once
// What the memory broker of a set of execution services holds booked, over every domain: what a
// released model leaves there is memory still kept.
#include <cstdint>

#include "execution/native_execution_scope.h"
#include "memory_admission/execution_memory_ledger.h"

namespace vestral::testing {

inline std::uint64_t booked_bytes(const memory_admission::ExecutionMemoryLedger& broker) {
    std::uint64_t sum = 0;
    for (const auto& [domain, account] : broker.accounts_copy()) sum += account.committed_sum + account.pending_sum;
    return sum;
}
inline std::uint64_t booked_bytes(const execution::NativeExecutionServices& services) { return booked_bytes(*services.broker()); }
// The broker of the calling thread's scope: the one a test program's own scope carries.
inline std::uint64_t booked_bytes_in_scope() {
    const auto scope = execution::current_native_execution_scope();
    return scope && scope->memory_broker ? booked_bytes(*scope->memory_broker) : 0;
}

}  // namespace vestral::testing
