/*
 * Settles the prepared half of a candidate attempt: its contents either move on through activate()
 * or are aborted by the destructor, with terminal_ deciding which.
 */
#include "registry/candidate_transaction.h"

namespace vestral::registry {

PreparedCandidateTransaction::~PreparedCandidateTransaction() {
    if (!terminal_) abort_candidate_contents(contents_);
}

CandidateTransactionContents PreparedCandidateTransaction::activate() {
    VESTRAL_ASSERT(!terminal_, "prepared transaction guard already reached a terminal state");
    terminal_ = true;
    return std::move(contents_);
}

void abort_candidate_contents(CandidateTransactionContents& contents) {
    if (contents.finisher) {
        // Emptied before the call, so a second abort of the same contents cannot run it again.
        auto finisher = std::move(contents.finisher);
        contents.finisher = nullptr;
        finisher(false);
    }
    contents.reservation.reset();
}

}  // namespace vestral::registry
