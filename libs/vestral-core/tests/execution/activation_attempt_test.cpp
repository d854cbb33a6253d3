/*
 * Checks that a scope object sets the current activation attempt for its own thread and that its
 * end, even by exception, brings back the enclosing one.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "execution/activation_attempt.h"

namespace vestral::execution {
namespace {

TEST(ActivationAttempt, NestedAttemptsRestoreEachOtherAndNeverCrossThreads) {
    EXPECT_EQ(current_activation_attempt(), CandidateActivationAttempt{});
    {
        ActivationAttemptScope outer(ActiveActivationAttempt{4, "whisper-tiny"});
        try {
            ActivationAttemptScope inner(RefusedActivationAttempt{"refused", 1, 2});
            EXPECT_EQ(current_activation_attempt(), CandidateActivationAttempt(RefusedActivationAttempt{"refused", 1, 2}));
            // Unwinding runs inner's destructor, so the check after the catch shows that outer's
            // value returns without a normal exit.
            throw std::runtime_error("attempt failed");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(current_activation_attempt(), CandidateActivationAttempt(ActiveActivationAttempt{4, "whisper-tiny"}));
        // Started while outer is still live, so seeing the default value here shows that the
        // attempt is kept per thread.
        std::thread([] { EXPECT_EQ(current_activation_attempt(), CandidateActivationAttempt{}); }).join();
    }
    EXPECT_EQ(current_activation_attempt(), CandidateActivationAttempt{});
}

}  // namespace
}  // namespace vestral::execution
