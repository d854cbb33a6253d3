/*
 * Turns an auxiliary activation error into one line of text. A Stream-VAD error passes through in
 * its own words, the two stage failures share one formatter, and an empty plan names just its
 * stage.
 */
#include "vad/realtime_errors.h"

#include <fmt/format.h>

#include "common/overloaded.h"

namespace vestral::vad {

namespace {

std::string stage_failure_text(std::string_view shape, const AuxiliaryStageFailure& f) {
    // The shape arrives at run time, so its placeholders are not checked at compile time: they
    // must follow the order stage, failure class, place, detail.
    std::string text = fmt::format(fmt::runtime(shape), f.stage, registry::candidate_failure_class_name(f.failure), f.place,
                                   f.detail);
    if (f.cause) text += ": " + f.cause->to_string();
    return text;
}

}  // namespace

std::string wrap_stream_vad_error(const AuxiliaryActivationError& error) {
    using E = AuxiliaryActivationError;
    // Every alternative needs a handler here, or the visit does not compile.
    return std::visit(Overloaded{[](const registry::StreamVadError& e) { return e.to_string(); },
                                 [](const E::PinnedStageFailed& e) {
                                     return stage_failure_text("pinned auxiliary stage '{}' failed with {} at {}: {}", e.failure);
                                 },
                                 [](const E::PlanExhausted& e) {
                                     return stage_failure_text(
                                         "auxiliary stage '{}' exhausted its execution plan after {} at {}: {}", e.failure);
                                 },
                                 [](const E::EmptyPlan& e) {
                                     return fmt::format("auxiliary stage '{}' received an empty execution plan", e.stage);
                                 }},
                      error.kind);
}

}  // namespace vestral::vad
