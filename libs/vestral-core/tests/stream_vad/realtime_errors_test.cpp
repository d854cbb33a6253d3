/*
 * Checks the full text that wrap_stream_vad_error gives for a runtime error and for the three ways
 * an auxiliary stage can fail to activate.
 */
#include <gtest/gtest.h>

#include "vad/realtime_errors.h"

namespace vestral::vad {
namespace {

using registry::CandidateFailureClass;
using registry::StreamVadError;
using A = AuxiliaryActivationError;

TEST(RealtimeVadErrors, AuxiliaryActivationTexts) {
    // Carries a nested error, whose own text is expected after the detail and a colon.
    const AuxiliaryStageFailure pinned{"firered-stream-vad-realtime-v1", CandidateFailureClass::DeviceLost, "stream-vad-step",
                                       "device vanished", StreamVadError{StreamVadError::DeviceGraph{"compute failed"}}};
    // Without a nested error the text has to end at the detail, with no trailing colon.
    AuxiliaryStageFailure exhausted{"firered-stream-vad-realtime-v1", CandidateFailureClass::CapacityUnavailable,
                                    "candidate-activation-reserve", "budget", std::nullopt};
    // Neighbouring string literals join into one expected text, so the blanks at their ends are
    // part of the comparison.
    struct Case {
        A error;
        const char* text;
    } cases[] = {
        {{StreamVadError{StreamVadError::RealtimeRuntime{"x"}}}, "firered Stream-VAD realtime runtime failed: x"},
        {{A::PinnedStageFailed{pinned}},
         "pinned auxiliary stage 'firered-stream-vad-realtime-v1' failed with DeviceLost at stream-vad-step: device vanished: "
         "firered Stream-VAD device graph failed: compute failed"},
        {{A::PlanExhausted{exhausted}},
         "auxiliary stage 'firered-stream-vad-realtime-v1' exhausted its execution plan after CapacityUnavailable at "
         "candidate-activation-reserve: budget"},
        {{A::EmptyPlan{"firered-stream-vad-realtime-v1"}},
         "auxiliary stage 'firered-stream-vad-realtime-v1' received an empty execution plan"},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap_stream_vad_error(c.error), c.text);
}

}  // namespace
}  // namespace vestral::vad
