#pragma once
// The cache journal keeps cache changes provisional while a candidate attempt runs on this
// thread: commits are deferred publications, rollbacks are undo steps. Finishing the attempt
// with success runs the commits (or hands them to the enclosing attempt); failure destroys the
// commits unrun and runs the rollbacks, last staged first. Everything here is per thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "memory_admission/execution_slot.h"

namespace vestral::execution {

// A one-shot deferred action; destroying it unrun has whatever effects its captured state has.
using CacheEntry = std::move_only_function<void()>;

struct CacheJournal {
    std::vector<CacheEntry> commits;
    std::vector<CacheEntry> rollbacks;
};

class CandidateAttemptGuard {
public:
    CandidateAttemptGuard(CandidateAttemptGuard&& other) noexcept;
    CandidateAttemptGuard& operator=(CandidateAttemptGuard&&) = delete;
    // An armed guard aborts its attempt.
    ~CandidateAttemptGuard();
    uint64_t job_number() const { return job_number_; }

private:
    friend CandidateAttemptGuard begin_candidate_attempt();
    friend void finish_candidate_attempt(CandidateAttemptGuard guard, bool commit);
    CandidateAttemptGuard() = default;
    // Puts the thread's previous journal and job token back; gives the attempt's journal.
    std::optional<CacheJournal> restore_thread();

    ExecutionSlot saved_job_token_;
    std::optional<CacheJournal> saved_journal_;
    uint64_t saved_journal_job_number_ = 0;
    uint64_t job_number_ = 0;
    bool armed_ = false;
};

[[nodiscard]] CandidateAttemptGuard begin_candidate_attempt();
void finish_candidate_attempt(CandidateAttemptGuard guard, bool commit);

// The attempt as the activation transaction holds it: called with the commit flag at most
// once; destroyed uncalled it aborts.
using AttemptFinisher = std::move_only_function<void(bool)>;
AttemptFinisher box_attempt_finisher(CandidateAttemptGuard guard);

// Stages the entry (the holder is emptied) when this thread holds a journal. Otherwise, on a
// worker carrying an attempt's job token, the entry is destroyed unrun; with no attempt at all
// it runs at once. True when it was staged.
bool stage_cache_commit(CacheEntry& entry);
// Stages the entry when this thread holds a journal; otherwise destroys it unrun.
void stage_cache_rollback(CacheEntry& entry);

// Destroys a held value inside an attempt that aborts at once, so no commit its destruction
// stages can take effect.
template <class T>
void discard_in_aborted_attempt(T held) {
    auto guard = begin_candidate_attempt();
    { T doomed = std::move(held); }
    finish_candidate_attempt(std::move(guard), false);
}

}  // namespace vestral::execution
