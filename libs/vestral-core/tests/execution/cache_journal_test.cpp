/*
 * Exercises the journal that holds staged cache commits and rollbacks while a candidate attempt is
 * open, then runs one list and destroys the other when the attempt ends. Test entries write to a
 * Log whether they were run or dropped, so the exact order can be compared. An attempt begins with
 * a guard, which is handed back with a commit flag either directly or through a boxed finisher.
 * The journal belongs to the thread, and what staging does with no attempt open depends on the
 * thread's job token slot.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "execution/cache_journal.h"
#include "execution/native_execution_scope.h"
#include "execution/staged_actions.h"

namespace vestral::execution {
namespace {

using Log = std::vector<std::string>;

// An entry that logs "run X" when run and "drop X" when destroyed unrun.
CacheEntry entry(Log& log, std::string name) {
    struct Logged {
        Log* log;
        std::string name;
        bool ran = false;
        Logged(Log* l, std::string n) : log(l), name(std::move(n)) {}
        // Moving clears the source's log pointer, so just the last holder can report a drop.
        // Without that, each moved-from temporary would add its own "drop" line and break the
        // order checks.
        Logged(Logged&& o) noexcept : log(std::exchange(o.log, nullptr)), name(std::move(o.name)), ran(o.ran) {}
        ~Logged() {
            if (log && !ran) log->push_back("drop " + name);
        }
        void operator()() {
            ran = true;
            log->push_back("run " + name);
        }
    };
    return Logged(&log, std::move(name));
}

void commit(Log& log, const char* name) {
    // The entry is a named local, so anything staging leaves in it is destroyed, and logged as
    // dropped, when this helper returns.
    auto e = entry(log, name);
    stage_cache_commit(e);
}
void rollback(Log& log, const char* name) {
    auto e = entry(log, name);
    stage_cache_rollback(e);
}

TEST(CacheJournal, TopLevelFinishOrdersItsEntries) {
    struct Case {
        bool commit;
        Log expected;
    };
    // Staging order is A, B, X, Y. A commit drops the rollbacks and then runs the commits, both
    // oldest first. An abort drops the commits and then runs the rollbacks, both newest first, so
    // later work is undone before the work it followed.
    Case cases[] = {
        {true, {"drop X", "drop Y", "run A", "run B"}},
        {false, {"drop B", "drop A", "run Y", "run X"}},
    };
    for (const auto& c : cases) {
        Log log;
        auto attempt = begin_candidate_attempt();
        commit(log, "A");
        commit(log, "B");
        rollback(log, "X");
        rollback(log, "Y");
        EXPECT_TRUE(log.empty());
        finish_candidate_attempt(std::move(attempt), c.commit);
        EXPECT_EQ(log, c.expected);
    }
}

TEST(CacheJournal, OutsideAnAttemptCommitsRunAndRollbacksAreDropped) {
    Log log;
    commit(log, "A");
    rollback(log, "X");
    EXPECT_EQ(log, (Log{"run A", "drop X"}));
}

TEST(CacheJournal, AWorkerCarryingAJobTokenDestroysCommits) {
    Log log;
    // Puts a job token on the thread without opening an attempt. Unlike the case with no token,
    // commit A is now dropped instead of run. The previous slot has to go back afterwards, or
    // later tests on this thread would stage under this token.
    auto previous = swap_job_token_slot({1, next_job_number()});
    commit(log, "A");
    rollback(log, "X");
    swap_job_token_slot(previous);
    EXPECT_EQ(log, (Log{"drop A", "drop X"}));
}

TEST(CacheJournal, NestedAttemptsShareTheJobNumberAndMergeIntoTheOuterJournal) {
    Log log;
    auto before = current_job_token_slot();
    auto outer = begin_candidate_attempt();
    EXPECT_EQ(current_job_token_slot(), (ExecutionSlot{1, outer.job_number()}));
    commit(log, "A");
    {
        auto inner = begin_candidate_attempt();
        EXPECT_EQ(inner.job_number(), outer.job_number());
        commit(log, "B");
        rollback(log, "X");
        // Committing a nested attempt runs nothing yet: B and X move into the outer journal and
        // wait for its outcome.
        finish_candidate_attempt(std::move(inner), true);
    }
    {
        auto aborted = begin_candidate_attempt();
        commit(log, "C");
        rollback(log, "Z");
        // Aborting a nested attempt takes effect at once, but only on its own entries. C is
        // dropped and Z runs, while A, B and X stay in the outer journal.
        finish_candidate_attempt(std::move(aborted), false);
    }
    EXPECT_EQ(log, (Log{"drop C", "run Z"}));
    commit(log, "D");
    log.clear();
    finish_candidate_attempt(std::move(outer), false);
    // The outer journal now holds commits A, B, D and rollback X. The abort drops D, B, A and then
    // runs X, so B is lost although its own attempt had committed.
    EXPECT_EQ(log, (Log{"drop D", "drop B", "drop A", "run X"}));
    EXPECT_EQ(current_job_token_slot(), before);
}

TEST(CacheJournal, TopLevelAttemptsDrawIncreasingJobNumbers) {
    auto first = begin_candidate_attempt();
    // Read before the guard is moved into the finish call.
    uint64_t a = first.job_number();
    finish_candidate_attempt(std::move(first), true);
    auto second = begin_candidate_attempt();
    EXPECT_GT(second.job_number(), a);
    finish_candidate_attempt(std::move(second), true);
}

TEST(CacheJournal, ADroppedFinisherAborts) {
    Log log;
    {
        // The finisher owns the guard, and leaving the block without calling it counts as an
        // abort.
        AttemptFinisher finisher = box_attempt_finisher(begin_candidate_attempt());
        commit(log, "A");
        rollback(log, "X");
    }
    EXPECT_EQ(log, (Log{"drop A", "run X"}));
    Log called;
    AttemptFinisher finisher = box_attempt_finisher(begin_candidate_attempt());
    commit(called, "A");
    finisher(true);
    EXPECT_EQ(called, (Log{"run A"}));
}

TEST(CacheJournal, ACommitStagedWhileCommitsRunSeesTheRestoredThread) {
    Log log;
    auto attempt = begin_candidate_attempt();
    // Staged as a commit that stages another one when it runs. By then the thread no longer has
    // the attempt installed, so "inner" runs at once instead of joining a journal that is already
    // being finished.
    CacheEntry nested = [&log] { commit(log, "inner"); };
    stage_cache_commit(nested);
    finish_candidate_attempt(std::move(attempt), true);
    EXPECT_EQ(log, (Log{"run inner"}));
}

TEST(CacheJournal, ThreadExitDestroysAnOpenJournalUnrun) {
    Log log;
    std::thread([&] {
        auto attempt = begin_candidate_attempt();
        commit(log, "A");
        rollback(log, "X");
        // The guard is parked where nothing destroys it: the thread ends with the journal installed.
        alignas(CandidateAttemptGuard) static unsigned char parked[sizeof(CandidateAttemptGuard)];
        new (parked) CandidateAttemptGuard(std::move(attempt));
    }).join();
    // Sorted because the test fixes no order for drops at thread exit. The join above comes first,
    // so the log is no longer being written.
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (Log{"drop A", "drop X"}));
}

TEST(PendingReturn, ChecksInOrDiscardsItsOwnerExactlyOnce) {
    for (bool commit : {true, false}) {
        Log log;
        auto attempt = begin_candidate_attempt();
        // The owner goes to exactly one of the two callbacks: the first on commit, the second on
        // abort. Neither may run before the attempt finishes.
        stage_pending_return(PendingReturn<std::string>(
            "owner", [&](std::string o) { log.push_back("check in " + o); }, [&](std::string o) { log.push_back("discard " + o); }));
        EXPECT_TRUE(log.empty());
        finish_candidate_attempt(std::move(attempt), commit);
        EXPECT_EQ(log, (Log{commit ? "check in owner" : "discard owner"}));
    }
}

TEST(PendingReturn, DiscardInAbortedAttemptNeverChecksIn) {
    Log log;
    struct Checkout {
        Log* log;
        Checkout(Log* l) : log(l) {}
        Checkout(Checkout&& o) noexcept : log(std::exchange(o.log, nullptr)) {}
        ~Checkout() {
            if (!log) return;
            // The lambdas capture this local pointer rather than the object, which is already gone
            // by the time a callback staged from its destructor runs.
            Log* l = log;
            stage_pending_return(PendingReturn<int>(
                1, [l](int) { l->push_back("check in"); }, [l](int) { l->push_back("discard"); }));
        }
    };
    // Checkout stages its return from its destructor, so it has to be destroyed while the aborted
    // attempt is still open for the discard callback to be chosen.
    discard_in_aborted_attempt(Checkout(&log));
    EXPECT_EQ(log, (Log{"discard"}));
}

}  // namespace
}  // namespace vestral::execution
