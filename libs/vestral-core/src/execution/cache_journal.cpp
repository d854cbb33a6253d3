/*
 * Beginning an attempt moves the thread's journal and job token into a guard and installs an empty
 * journal, to which the staging calls then append. Finishing or dropping the guard first restores
 * the saved state and only then deals with the entries it took out, so they act under the
 * enclosing attempt, or under none. Because each guard puts back what it found, nested guards must
 * end in reverse order of their beginning, on the thread that began them.
 */
#include "execution/cache_journal.h"

#include "common/assert.h"
#include "execution/native_execution_scope.h"

namespace vestral::execution {

namespace {

struct JournalSlot {
    std::optional<CacheJournal> journal;
    uint64_t job_number = 0;
};

thread_local JournalSlot t_journal;

// Empties the slots one by one because destroying an entry can have effects, and the vector's own
// clear promises no such order.
void destroy_last_first(std::vector<CacheEntry>& entries) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) *it = nullptr;
    entries.clear();
}

void run_in_order(std::vector<CacheEntry>& entries, bool last_first) {
    auto run_one = [](CacheEntry& slot) {
        // Taking the entry out of its slot destroys its captured state right after its run, before
        // the next entry starts.
        CacheEntry entry = std::exchange(slot, nullptr);
        entry();
    };
    if (last_first) {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) run_one(*it);
    } else {
        for (auto& entry : entries) run_one(entry);
    }
    entries.clear();
}

// Appends the journal's entries to the installed journal; false when none is installed.
bool merge_cache_journal(CacheJournal& journal) {
    // Both lists move to the enclosing attempt, because that attempt can still fail and then needs
    // the inner undo steps too.
    if (!t_journal.journal) return false;
    auto& into = *t_journal.journal;
    for (auto& entry : journal.commits) into.commits.push_back(std::move(entry));
    for (auto& entry : journal.rollbacks) into.rollbacks.push_back(std::move(entry));
    journal.commits.clear();
    journal.rollbacks.clear();
    return true;
}

void roll_back_cache_journal(CacheJournal& journal) {
    // Unrun commits go first, so whatever they captured is released before the undo steps run.
    destroy_last_first(journal.commits);
    run_in_order(journal.rollbacks, true);
}

}  // namespace

// Disarming the source leaves exactly one guard that restores the thread; the moved-from one does
// nothing in its destructor.
CandidateAttemptGuard::CandidateAttemptGuard(CandidateAttemptGuard&& other) noexcept
    : saved_job_token_(other.saved_job_token_),
      saved_journal_(std::move(other.saved_journal_)),
      saved_journal_job_number_(other.saved_journal_job_number_),
      job_number_(other.job_number_),
      armed_(std::exchange(other.armed_, false)) {}

std::optional<CacheJournal> CandidateAttemptGuard::restore_thread() {
    std::optional<CacheJournal> taken = std::exchange(t_journal.journal, std::move(saved_journal_));
    t_journal.job_number = saved_journal_job_number_;
    swap_job_token_slot(std::exchange(saved_job_token_, ExecutionSlot{}));
    // A moved-from optional still holds a value, so it is emptied explicitly.
    saved_journal_.reset();
    armed_ = false;
    return taken;
}

CandidateAttemptGuard::~CandidateAttemptGuard() {
    if (!armed_) return;
    auto journal = restore_thread();
    if (journal) roll_back_cache_journal(*journal);
}

CandidateAttemptGuard begin_candidate_attempt() {
    // A nested attempt shares the number of the enclosing one: inside job 7 it is 7 again, and
    // only an outermost attempt draws a new number.
    uint64_t job_number = t_journal.journal ? t_journal.job_number : next_job_number();
    CandidateAttemptGuard guard;
    guard.saved_journal_ = std::exchange(t_journal.journal, CacheJournal{});
    guard.saved_journal_job_number_ = std::exchange(t_journal.job_number, job_number);
    guard.saved_job_token_ = swap_job_token_slot({1, job_number});
    guard.job_number_ = job_number;
    guard.armed_ = true;
    return guard;
}

void finish_candidate_attempt(CandidateAttemptGuard guard, bool commit) {
    VESTRAL_ASSERT(guard.armed_, "candidate attempt installed a cache journal");
    std::optional<CacheJournal> journal = guard.restore_thread();
    VESTRAL_ASSERT(journal.has_value(), "candidate attempt installed a cache journal");
    if (!commit) {
        roll_back_cache_journal(*journal);
        return;
    }
    if (merge_cache_journal(*journal)) return;
    // Top level: the undo steps are no longer needed, then the publications take effect.
    for (auto& entry : journal->rollbacks) entry = nullptr;
    journal->rollbacks.clear();
    // No journal is installed on this thread by now, so a commit that stages another entry does
    // not add to the list being walked.
    run_in_order(journal->commits, false);
}

AttemptFinisher box_attempt_finisher(CandidateAttemptGuard guard) {
    return [guard = std::move(guard)](bool commit) mutable { finish_candidate_attempt(std::move(guard), commit); };
}

bool stage_cache_commit(CacheEntry& entry) {
    VESTRAL_ASSERT(static_cast<bool>(entry), "cache commit is staged once");
    if (t_journal.journal) {
        t_journal.journal->commits.push_back(std::move(entry));
        // A moved-from std::move_only_function is in an unspecified state, so the holder is
        // emptied explicitly.
        entry = nullptr;
        return true;
    }
    CacheEntry taken = std::exchange(entry, nullptr);
    // The holder is already empty when the action runs, and when a job token is set the entry is
    // destroyed unrun on return.
    if (!current_job_token_slot().set()) taken();
    return false;
}

void stage_cache_rollback(CacheEntry& entry) {
    VESTRAL_ASSERT(static_cast<bool>(entry), "cache rollback is staged once");
    CacheEntry taken = std::exchange(entry, nullptr);
    if (t_journal.journal) t_journal.journal->rollbacks.push_back(std::move(taken));
}

}  // namespace vestral::execution
