#pragma once
// The transaction of one candidate attempt whose reservation was granted. The prepared guard holds
// the reservation and the finisher of the attempt's cache journal; activating hands both to the
// active guard, which runs the attempt's operation once and then commits (the journal joins the
// enclosing one, the reservation stays with the runtime) or aborts (the journal is rolled back, the
// reservation released). Each guard reaches its terminal state once; dropping one that has not
// aborts it.
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/assert.h"
#include "execution/cache_journal.h"

namespace vestral::registry {

// What a granted reservation holds; dropping it gives the memory back.
using ReservationHold = std::shared_ptr<const void>;

struct CandidateTransactionContents {
    ReservationHold reservation;
    execution::AttemptFinisher finisher;
};

class PreparedCandidateTransaction {
public:
    PreparedCandidateTransaction(ReservationHold reservation, execution::AttemptFinisher finisher)
        : contents_{std::move(reservation), std::move(finisher)} {}
    PreparedCandidateTransaction(const PreparedCandidateTransaction&) = delete;
    PreparedCandidateTransaction& operator=(const PreparedCandidateTransaction&) = delete;
    ~PreparedCandidateTransaction();

    // Hands the contents on; this guard is terminal from now on.
    CandidateTransactionContents activate();

private:
    CandidateTransactionContents contents_;
    bool terminal_ = false;
};

// Rolls the journal back and releases the reservation.
void abort_candidate_contents(CandidateTransactionContents& contents);

template <class Op>
class ActiveCandidateTransaction {
public:
    using Outcome = std::invoke_result_t<Op&>;

    ActiveCandidateTransaction(PreparedCandidateTransaction& prepared, Op op)
        : contents_(prepared.activate()), attestation_(std::move(op)) {}
    ActiveCandidateTransaction(const ActiveCandidateTransaction&) = delete;
    ActiveCandidateTransaction& operator=(const ActiveCandidateTransaction&) = delete;
    ~ActiveCandidateTransaction() {
        if (!terminal_) abort_candidate_contents(contents_);
    }

    // Runs the operation; the outcome waits in the guard for the commit or abort.
    const Outcome& attest() {
        VESTRAL_ASSERT(attestation_.has_value(), "candidate attempt attestation runs once");
        Op op = std::move(*attestation_);
        attestation_.reset();
        outcome_.emplace(op());
        return *outcome_;
    }

    // The reservation, now the runtime's, and the outcome.
    std::pair<ReservationHold, Outcome> commit() {
        enter_terminal();
        contents_.finisher(true);
        return {std::move(contents_.reservation), take_outcome()};
    }

    std::optional<Outcome> abort() {
        enter_terminal();
        abort_candidate_contents(contents_);
        if (!outcome_) return std::nullopt;
        return take_outcome();
    }

private:
    void enter_terminal() {
        VESTRAL_ASSERT(!terminal_, "active transaction guard already reached a terminal state");
        terminal_ = true;
    }
    Outcome take_outcome() {
        VESTRAL_ASSERT(outcome_.has_value(), "candidate attempt attestation stored an outcome");
        Outcome outcome = std::move(*outcome_);
        outcome_.reset();
        return outcome;
    }

    CandidateTransactionContents contents_;
    std::optional<Op> attestation_;
    std::optional<Outcome> outcome_;
    bool terminal_ = false;
};

}  // namespace vestral::registry
