/*
 * Describes a failed candidate activation as one variant, so that a single function can turn the
 * stage, failure class and underlying error into text.
 */
#pragma once
// Texts of the ways activating an accelerated realtime VAD runtime's candidates fails.
#include <optional>
#include <string>
#include <variant>

#include "registry/model_errors.h"

namespace vestral::vad {

struct AuxiliaryStageFailure {
    std::string stage;
    registry::CandidateFailureClass failure;
    std::string place;
    std::string detail;
    // Stays empty when the activation reported no StreamVadError along with the failure.
    std::optional<registry::StreamVadError> cause;
};

struct AuxiliaryActivationError {
    struct PinnedStageFailed { AuxiliaryStageFailure failure; };
    struct PlanExhausted { AuxiliaryStageFailure failure; };
    struct EmptyPlan { std::string stage; };
    std::variant<registry::StreamVadError, PinnedStageFailed, PlanExhausted, EmptyPlan> kind;
};

std::string wrap_stream_vad_error(const AuxiliaryActivationError& error);

}  // namespace vestral::vad
