/*
 * Runs random reservation lifecycles from eight threads against one shared ledger, then reads the
 * accounts once the threads have ended. Each thread keeps its reservations in a vector of its own,
 * so the ledger is the only thing they change in common. Individual results are ignored; the test
 * rests on the balance at the end.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "ledger_fixture.h"

namespace vestral::memory_admission::test {
namespace {

// Threads book, commit, reconcile, rebind and drop at random on shared domains; when all is
// dropped every account is back at zero and consistent.
TEST(LedgerStress, ConcurrentLifecyclesLeaveEveryAccountEmpty) {
    auto ledger = std::make_shared<ExecutionMemoryLedger>(0);
    const std::vector<MemoryDomain> domains = {device("gpu-a"), device("gpu-b"), MemoryDomain::system_memory()};
    constexpr int kThreads = 8, kOps = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed per thread repeats that thread's random sequence on every run, though
            // the interleaving between threads still varies.
            std::mt19937_64 rng(1234 + t);
            auto pick = [&](uint64_t n) { return rng() % n; };
            std::vector<ExecutionMemoryReservation> live;
            for (int op = 0; op < kOps; ++op) {
                switch (pick(5)) {
                    case 0:
                    case 1: {
                        std::vector<DomainClaim> claims;
                        size_t first = pick(domains.size()), count = 1 + pick(2);
                        // Claims take neighbouring domains, so one reservation never names a
                        // domain twice. Starting at index 2 with a count of 2 yields a single
                        // claim, because the list ends there.
                        for (size_t i = 0; i < count && first + i < domains.size(); ++i) {
                            uint64_t peak = 1 + pick(1 << 20);
                            DomainClaim c = claim(domains[first + i], peak, pick(peak + 1));
                            if (pick(2)) c.cohort = t + 1;
                            if (pick(8) == 0) c.provisional = true;
                            if (pick(2)) c.observed_peak = pick(peak + 1);
                            claims.push_back(c);
                        }
                        bool scoped = pick(2);
                        MemoryPlacement placement = scoped ? exact_placement(pick(2)) : MemoryPlacement{};
                        // Two claims of one reservation must agree on the cohort here, including
                        // having none, so the second takes the first one's value.
                        if (claims.size() > 1 && claims[0].cohort != claims[1].cohort) claims[1].cohort = claims[0].cohort;
                        auto r = ledger->reserve(claims, scoped, t % 3, placement);
                        // A refused reservation is a normal outcome and leaves nothing to keep.
                        if (r) live.push_back(std::move(*r));
                        break;
                    }
                    case 2:
                        // The pick may hit a reservation that is already committed, so the result
                        // is not checked.
                        if (!live.empty()) (void)live[pick(live.size())].commit();
                        break;
                    case 3:
                        if (!live.empty()) {
                            auto& r = live[pick(live.size())];
                            std::vector<DomainMemoryObservation> obs;
                            for (const auto& c : r.children()) {
                                uint64_t peak = pick(c.quoted_peak + 1);
                                // The observed peak stays within 0 to the quoted peak, and the
                                // retained amount never exceeds either that peak or its own quote.
                                obs.push_back({c.domain, 16 * kGiB, 16 * kGiB, ObservationConfidence::DeviceSnapshot, peak,
                                               std::min(peak, c.quoted_retained)});
                            }
                            (void)r.reconcile(obs);
                        }
                        break;
                    case 4:
                        // Destroying the handle is what drops the reservation, whatever state it
                        // has reached.
                        if (!live.empty()) live.erase(live.begin() + static_cast<long>(pick(live.size())));
                        break;
                }
                if (live.size() > 6) live.erase(live.begin());
            }
        });
    }
    // The remaining handles die with each thread's vector, so the accounts may only be read after
    // the joins.
    for (auto& t : threads) t.join();
    for (const auto& [domain, a] : ledger->accounts_copy()) {
        SCOPED_TRACE(domain.display());
        EXPECT_TRUE(domain_account_is_consistent(a));
        EXPECT_FALSE(a.quarantined);
        EXPECT_EQ(a.pending_sum, 0u);
        EXPECT_EQ(a.observed_pending_sum, 0u);
        EXPECT_EQ(a.committed_sum, 0u);
        EXPECT_EQ(a.unreclaimable_sum, 0u);
        EXPECT_TRUE(a.cohort_pending.empty());
        EXPECT_TRUE(a.cohort_observed_pending.empty());
        EXPECT_FALSE(a.exclusive_holder.has_value());
        // A scope entry may outlive its reservations, but its amounts must be zero.
        for (const auto& [id, scope] : a.scopes) {
            EXPECT_EQ(scope.pending + scope.committed + scope.unreclaimable, 0u);
        }
    }
}

}  // namespace
}  // namespace vestral::memory_admission::test
