/*
 * Checks the guards that end a candidate attempt: a prepared transaction holds a reservation and a
 * journal finisher, and an active transaction built from it runs the operation. Commit publishes
 * the staged cache entry and hands the reservation back; an abort or a dropped guard leaves
 * nothing published and the reservation released once the guards are gone. The normal order is
 * prepare, activate, attest, commit, and the steps tried here twice or out of order raise an
 * invariant violation. A weak pointer and a list of published names make both effects visible from
 * outside the guards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/assert.h"
#include "execution/cache_journal.h"
#include "registry/candidate_transaction.h"

namespace vestral::registry {
namespace {

using Op = std::function<int()>;

// An attempt journal with one staged cache entry that records whether it took effect, and a
// reservation whose release can be seen.
struct Attempt {
    std::vector<std::string> published;
    std::shared_ptr<int> reservation = std::make_shared<int>(1);
    // Must stay below reservation, since members are initialised in declaration order and this one
    // copies from it. It owns nothing, so it expires as soon as the last shared owner lets go.
    std::weak_ptr<int> watched = reservation;
    execution::AttemptFinisher finisher;

    Attempt() {
        auto guard = execution::begin_candidate_attempt();
        // The entry captures this, so the Attempt has to stay at one address until its journal is
        // finished.
        execution::CacheEntry entry = [this] { published.push_back("entry"); };
        execution::stage_cache_commit(entry);
        finisher = execution::box_attempt_finisher(std::move(guard));
    }
    PreparedCandidateTransaction prepare() { return {std::move(reservation), std::move(finisher)}; }
};

// Returns the violation's message up to the first " (", so the expected texts need no trailing
// detail; a message without that mark is kept whole, because substr accepts npos as a length.
// Exceptions of other types pass through to gtest.
std::string invariant_of(const std::function<void()>& misuse) {
    try {
        misuse();
    } catch (const InvariantViolation& violation) {
        const std::string text = violation.what();
        return text.substr(0, text.find(" ("));
    }
    return "no violation";
}

TEST(CandidateTransaction, CommitKeepsTheReservationAndTheJournal) {
    Attempt attempt;
    auto prepared = attempt.prepare();
    ActiveCandidateTransaction<Op> active(prepared, [] { return 7; });
    EXPECT_EQ(active.attest(), 7);
    auto [reservation, outcome] = active.commit();
    EXPECT_EQ(outcome, 7);
    EXPECT_EQ(attempt.published, std::vector<std::string>{"entry"});
    EXPECT_FALSE(attempt.watched.expired());
    reservation.reset();
    EXPECT_TRUE(attempt.watched.expired());
}

TEST(CandidateTransaction, EveryUnfinishedGuardRollsBackAndReleases) {
    const std::vector<std::pair<std::string, std::function<void(Attempt&)>>> endings = {
        {"abort after attestation",
         [](Attempt& a) {
             auto prepared = a.prepare();
             ActiveCandidateTransaction<Op> active(prepared, [] { return 1; });
             active.attest();
             EXPECT_EQ(active.abort(), 1) << "the outcome comes back from an abort";
         }},
        {"abort before attestation",
         [](Attempt& a) {
             auto prepared = a.prepare();
             ActiveCandidateTransaction<Op> active(prepared, [] { return 1; });
             EXPECT_EQ(active.abort(), std::nullopt);
         }},
        {"active guard dropped", [](Attempt& a) {
             auto prepared = a.prepare();
             ActiveCandidateTransaction<Op> active(prepared, [] { return 1; });
             active.attest();
         }},
        {"prepared guard dropped", [](Attempt& a) { auto prepared = a.prepare(); }},
    };
    for (const auto& [name, end] : endings) {
        Attempt attempt;
        // The guards are locals of the ending, so they are already destroyed when the checks below
        // run.
        end(attempt);
        EXPECT_TRUE(attempt.published.empty()) << name;
        EXPECT_TRUE(attempt.watched.expired()) << name;
    }
}

TEST(CandidateTransaction, GuardsReachTheirTerminalStateOnce) {
    using Misuse = std::function<void(PreparedCandidateTransaction&, ActiveCandidateTransaction<Op>&)>;
    const std::vector<std::pair<Misuse, std::string>> misuses = {
        {[](auto& prepared, auto&) { prepared.activate(); }, "prepared transaction guard already reached a terminal state"},
        {[](auto&, auto& active) {
             active.attest();
             active.commit();
             active.abort();
         },
         "active transaction guard already reached a terminal state"},
        {[](auto&, auto& active) {
             active.attest();
             active.attest();
         },
         "candidate attempt attestation runs once"},
        {[](auto&, auto& active) { active.commit(); }, "candidate attempt attestation stored an outcome"},
    };
    for (const auto& [misuse, text] : misuses) {
        Attempt attempt;
        EXPECT_EQ(invariant_of([&] {
                      auto prepared = attempt.prepare();
                      ActiveCandidateTransaction<Op> active(prepared, [] { return 1; });
                      misuse(prepared, active);
                  }),
                  text);
    }
}

}  // namespace
}  // namespace vestral::registry
