#include <gtest/gtest.h>

#include "ledger_fixture.h"

namespace vestral::memory_admission::test {
namespace {

TEST(PhysicalDeviceKey, NormalizesByTrimmingAndLoweringAscii) {
    struct Case {
        std::string input, expected;
    } cases[] = {
        {" GPU-A\t", "gpu-a"},
        {"\u00a0Radeon RX\u2003", "radeon rx"},
        {"\u00c9CRAN-1", "\u00c9cran-1"},  // non-ASCII letters stay as they are
    };
    for (const auto& c : cases) {
        auto key = normalize_physical_device_key(c.input);
        ASSERT_TRUE(key.has_value()) << c.input;
        EXPECT_EQ(key->text(), c.expected);
    }
    for (std::string empty : {"", "   ", "\u3000\n"}) {
        auto key = normalize_physical_device_key(empty);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().to_string(), "physical device key must not be empty");
    }
}

TEST(MemoryDomain, RendersAndOrdersDeviceDomainsBeforeSystemMemory) {
    EXPECT_EQ(device("gpu-a", 1).display(), "device/gpu-a/heap-1");
    EXPECT_EQ(MemoryDomain::system_memory().display(), "system-memory");
    EXPECT_EQ(MemoryDomain::system_memory().debug(), "SystemMemory");
    EXPECT_EQ(device("gpu-a", 1).debug(), "DedicatedDevice { physical_device: PhysicalDeviceKey(\"gpu-a\"), heap_index: 1 }");
    EXPECT_NE(device("gpu-a", 0), device("gpu-a", 1));
    EXPECT_LT(device("gpu-a", 7), device("gpu-ab", 0));  // shorter prefix first
    EXPECT_LT(device("gpu-a", 0), device("gpu-a", 1));
    EXPECT_LT(device("zzz", 9), MemoryDomain::system_memory());
}

TEST(ExecutionMemoryError, EveryVariantHasItsText) {
    using K = ExecutionMemoryErrorKind;
    const MemoryDomain d = device("gpu-a", 1);
    ExecutionMemoryError incremental = ExecutionMemoryError::with_resource(K::InvalidIncrementalCommitment, "w");
    incremental.optional_peak = 5;
    struct Case {
        ExecutionMemoryError error;
        const char* text;
    } cases[] = {
        {ExecutionMemoryError::simple(K::EmptyPhysicalDeviceKey), "physical device key must not be empty"},
        {ExecutionMemoryError::simple(K::EmptyResourceId), "memory resource id must not be empty"},
        {ExecutionMemoryError::with_resource(K::NoLiveExecutionPhase, "w"), "memory resource 'w' has no live execution phase"},
        {ExecutionMemoryError::numbers(K::InvalidMemorySnapshot, {3, 0}), "memory snapshot is invalid: free_bytes=3, total_bytes=0"},
        {ExecutionMemoryError::numbers(K::InvalidOwnedMemoryFraction, {0}), "device owned-memory fraction is invalid: basis_points=0"},
        {incremental, "memory resource 'w' has invalid incremental commitment: peak=Some(5), retained=None"},
        {ExecutionMemoryError::with_domain(K::InvalidDomainFootprint, d, {1, 2}),
         "memory domain device/gpu-a/heap-1 has an invalid footprint: peak=1, retained=2"},
        {ExecutionMemoryError::with_domain(K::DuplicateDomain, d),
         "memory domain device/gpu-a/heap-1 appears more than once in one atomic operation"},
        {ExecutionMemoryError::simple(K::MixedExecutionCohorts), "one atomic memory reservation mixed distinct execution cohorts"},
        {ExecutionMemoryError::numbers(K::PlacementSetMismatch, {2, 1}), "memory reservation placement set mismatch: expected=2, actual=1"},
        {ExecutionMemoryError::simple(K::DiagnosticPlacementWithoutScope),
         "a diagnostic memory placement requires an execution-service scope"},
        {ExecutionMemoryError::with_resource(K::CapacityUnproven, "w"), "memory capacity is unproven for resource 'w'"},
        {ExecutionMemoryError::with_domain(K::ObservationUnavailable, d, {}, "w"),
         "memory observation is unavailable for device/gpu-a/heap-1 while reserving 'w'"},
        {ExecutionMemoryError::with_domain(K::DomainQuarantined, d),
         "memory domain device/gpu-a/heap-1 is quarantined after a terminal device failure"},
        {ExecutionMemoryError::with_domain(K::DomainHeldExclusively, d, {9, 2}, "w"),
         "memory domain device/gpu-a/heap-1 is held exclusively by another provisional candidate while reserving 'w': "
         "pending=9, exclusive_children=2"},
        {ExecutionMemoryError::with_domain(K::DeviceBudgetExceeded, d, {1, 2, 3, 4, 5, 6, 7}, "w"),
         "device memory budget exceeded for device/gpu-a/heap-1 while reserving 'w': requested=1, available=2, "
         "pending=3, committed=4, unreclaimable=5, policy_ceiling=6, observed_ceiling=7"},
        {ExecutionMemoryError::with_domain(K::ProvisionalQuoteNeedsReconciliation, d, {}, "w"),
         "provisional memory quote for device/gpu-a/heap-1 ('w') requires post-allocation reconciliation"},
        {ExecutionMemoryError::with_domain(K::MissingExclusiveDomainGate, d, {}, "w"),
         "provisional memory reservation for device/gpu-a/heap-1 ('w') is missing its exclusive domain gate"},
        {ExecutionMemoryError::numbers(K::ReconciliationDomainSetMismatch, {1, 2}),
         "memory reconciliation domain set mismatch: expected=1, actual=2"},
        {ExecutionMemoryError::with_domain(K::ReconciliationMissingDomain, d),
         "memory reconciliation is missing domain device/gpu-a/heap-1"},
        {ExecutionMemoryError::with_domain(K::InvalidReconciliation, d, {1, 2}),
         "memory reconciliation for device/gpu-a/heap-1 is invalid: actual_peak=1, actual_retained=2"},
        {ExecutionMemoryError::with_domain(K::QuoteInvariantViolated, d, {1, 2, 3, 4}),
         "backend memory quote invariant was violated for device/gpu-a/heap-1: quoted_peak=1, quoted_retained=2, "
         "actual_peak=3, actual_retained=4"},
        {ExecutionMemoryError::with_domain(K::FreshQuoteExceedsChildReservation, d, {1, 2, 3}, "w"),
         "fresh native quote for device/gpu-a/heap-1 ('w') exceeds its atomic child reservation: reserved_peak=1, "
         "rebound_peak=2, rebound_retained=3"},
        {ExecutionMemoryError::with_domain(K::PostAllocationBudgetExceeded, MemoryDomain::system_memory(), {1, 2, 3, 4, 5}, "w"),
         "post-allocation memory budget exceeded for system-memory ('w'): peak=1, retained=2, owned_available=3, "
         "other_pending=4, observed_ceiling=5"},
        {ExecutionMemoryError::inconsistent(d), "memory reservation ledger is inconsistent for device/gpu-a/heap-1"},
        {ExecutionMemoryError::simple(K::NotPending), "memory reservation is not pending and cannot be committed"},
        {ExecutionMemoryError::overflow("pending reservation sum"),
         "memory planning arithmetic overflowed during pending reservation sum"},
    };
    EXPECT_EQ(std::size(cases), static_cast<size_t>(K::ArithmeticOverflow) + 1);
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace vestral::memory_admission::test
