#pragma once
// The candidate activation attempt in progress on this thread, for code deeper in the same
// thread. Never captured or carried to another thread.
#include <cstdint>
#include <string>
#include <variant>

namespace vestral::execution {

struct RefusedActivationAttempt {
    std::string text;
    uint64_t first = 0, second = 0;
    bool operator==(const RefusedActivationAttempt&) const = default;
};

// The attempt's identity; the activation transaction keeps the rest of its candidate record.
struct ActiveActivationAttempt {
    uint64_t job_number = 0;
    std::string candidate;
    bool operator==(const ActiveActivationAttempt&) const = default;
};

using CandidateActivationAttempt = std::variant<std::monostate, RefusedActivationAttempt, ActiveActivationAttempt>;

// Installs the attempt and hands back the previous one.
CandidateActivationAttempt swap_activation_attempt(CandidateActivationAttempt attempt);
// Puts an attempt back; the previous value is released.
void set_activation_attempt(CandidateActivationAttempt attempt);
CandidateActivationAttempt current_activation_attempt();

// Holds the previous attempt while an attempt runs and puts it back when it ends or unwinds.
class ActivationAttemptScope {
public:
    explicit ActivationAttemptScope(CandidateActivationAttempt attempt)
        : previous_(swap_activation_attempt(std::move(attempt))) {}
    ~ActivationAttemptScope() { set_activation_attempt(std::move(previous_)); }
    ActivationAttemptScope(const ActivationAttemptScope&) = delete;
    ActivationAttemptScope& operator=(const ActivationAttemptScope&) = delete;

private:
    CandidateActivationAttempt previous_;
};

}  // namespace vestral::execution
