#include <gtest/gtest.h>

#include "vad/realtime_errors.h"

namespace vestral::vad {
namespace {

using ggml_runtime::BackendProvider;
using registry::CandidateFailureClass;
using registry::StreamVadError;
using E = ExecutionCandidateError;
using A = AuxiliaryActivationError;

TEST(RealtimeVadErrors, ExecutionCandidateTexts) {
    struct Case {
        E error;
        const char* text;
    } cases[] = {
        {{E::DeviceSelection{"no device named gpu9"}}, "no device named gpu9"},
        {{E::UnsupportedPlacement{registry::CandidatePlacement::Hybrid}},
         "execution placement 'Hybrid' is not supported by this model runtime"},
        {{E::NoAcceleratedPlacement{}}, "model runtime supports no accelerated placement"},
        {{E::NoAcceleratedPlacementForProvider{BackendProvider::Vulkan}},
         "model runtime supports no accelerated placement for provider vulkan"},
        {{E::NoDeviceMatches{BackendProvider::Cuda}}, "no accelerated execution device matches provider cuda"},
        {{E::NoDeviceMatches{HardwareVendor::Nvidia}}, "no accelerated execution device matches hardware vendor NVIDIA"},
        {{E::NoAcceleratedPlacementFor{HardwareVendor::Amd}},
         "model runtime supports no accelerated placement for hardware vendor AMD"},
        {{E::NoAcceleratedPlacementFor{BackendProvider::Metal}},
         "model runtime supports no accelerated placement for provider metal"},
        {{E::NoCandidateForIntent{"AcceleratedOnly"}}, "no supported execution candidate exists for intent AcceleratedOnly"},
        {{E::InventoryChanged{"firered-stream-vad"}}, "execution inventory changed while resolving route firered-stream-vad"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_execution_candidate_error(c.error), c.text);
    const memory_admission::ExecutionMemoryError memory{.kind = memory_admission::ExecutionMemoryErrorKind::NotPending};
    EXPECT_EQ(fmt_execution_candidate_error({memory}), memory.to_string());
}

TEST(RealtimeVadErrors, AuxiliaryActivationTexts) {
    const AuxiliaryStageFailure pinned{"firered-stream-vad-realtime-v1", CandidateFailureClass::DeviceLost, "stream-vad-step",
                                       "device vanished", StreamVadError{StreamVadError::DeviceGraph{"compute failed"}}};
    AuxiliaryStageFailure exhausted{"firered-stream-vad-realtime-v1", CandidateFailureClass::CapacityUnavailable,
                                    "candidate-activation-reserve", "budget", std::nullopt};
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
