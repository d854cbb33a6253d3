/*
 * Shared helpers for the execution memory tests: they build domains, claims and placements, then
 * book them on a ledger or capture the text of the refusal. Claim helpers take and return claims
 * by value, so they can be nested, as in named(provisional(claim(...)), 5).
 */
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "memory_admission/execution_memory_ledger.h"

namespace vestral::memory_admission::test {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;

// The key must be one that normalize_physical_device_key accepts, since its result is dereferenced
// directly.
inline MemoryDomain device(const std::string& key, uint32_t heap = 0) {
    return MemoryDomain::dedicated_device(*normalize_physical_device_key(key), heap);
}

// A dedicated device and system memory, the two domains most cases admit into.
inline const MemoryDomain kGpu = device("gpu-a", 1);
inline const MemoryDomain kSys = MemoryDomain::system_memory();

// Fields not set here, such as cohort, provisional and observed_peak, keep the defaults of
// DomainClaim.
inline DomainClaim claim(MemoryDomain domain, uint64_t peak, uint64_t retained, std::string id = "r",
                         uint64_t total = 16 * kGiB, uint64_t free = 16 * kGiB) {
    DomainClaim c;
    c.resource_id = std::move(id);
    c.domain = std::move(domain);
    c.free_bytes = free;
    c.total_bytes = total;
    c.peak = peak;
    c.retained = retained;
    return c;
}

inline DomainClaim named(DomainClaim c, uint64_t cohort) {
    c.cohort = cohort;
    return c;
}

inline DomainClaim provisional(DomainClaim c) {
    c.provisional = true;
    return c;
}

inline MemoryPlacement exact_placement(uint64_t device) {
    return MemoryPlacement{.form = 0, .code_a = 1, .code_b = 0, .device_hi = device, .device_lo = device};
}

// A refusal is recorded as a test failure and an empty reservation is returned, so the calling
// test keeps running.
inline ExecutionMemoryReservation booked(const std::shared_ptr<ExecutionMemoryLedger>& ledger,
                                         std::vector<DomainClaim> claims, bool scoped = false, uint64_t scope = 0,
                                         MemoryPlacement placement = {}) {
    auto r = ledger->reserve(claims, scoped, scope, placement);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? std::move(*r) : ExecutionMemoryReservation{};
}

// If the claims are accepted after all, the reservation ends with r on return, so none of its
// bytes stay on the ledger.
inline std::string refusal(const std::shared_ptr<ExecutionMemoryLedger>& ledger, std::vector<DomainClaim> claims,
                           bool scoped = false, MemoryPlacement placement = {}) {
    auto r = ledger->reserve(claims, scoped, 1, placement);
    return r ? std::string("booked") : r.error().to_string();
}

// The result is a copy and has to be fetched again after each ledger change. A domain without an
// account reads as an empty one.
inline DomainAccount account(const std::shared_ptr<ExecutionMemoryLedger>& ledger, const MemoryDomain& domain) {
    auto all = ledger->accounts_copy();
    auto it = all.find(domain);
    return it == all.end() ? DomainAccount{} : it->second;
}

}  // namespace vestral::memory_admission::test
