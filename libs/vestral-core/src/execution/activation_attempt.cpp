/*
 * Keeps one attempt value per thread, empty (std::monostate) until something is installed, so the
 * functions below need no lock and a new thread starts without an attempt.
 */
#include "execution/activation_attempt.h"

#include <utility>

namespace vestral::execution {

namespace {
thread_local CandidateActivationAttempt t_attempt;
}

CandidateActivationAttempt swap_activation_attempt(CandidateActivationAttempt attempt) {
    return std::exchange(t_attempt, std::move(attempt));
}

void set_activation_attempt(CandidateActivationAttempt attempt) { t_attempt = std::move(attempt); }

CandidateActivationAttempt current_activation_attempt() { return t_attempt; }

}  // namespace vestral::execution
