#include "vad/realtime_errors.h"

#include <fmt/format.h>

#include "common/overloaded.h"

namespace vestral::vad {

namespace {

std::string selector_text(const DeviceSelector& selector) {
    static constexpr std::string_view vendors[] = {"Apple", "NVIDIA", "AMD", "Intel"};
    return std::visit(Overloaded{[](ggml_runtime::BackendProvider p) {
                                     return fmt::format("provider {}", ggml_runtime::backend_provider_label(p));
                                 },
                                 [](HardwareVendor v) {
                                     return fmt::format("hardware vendor {}", vendors[static_cast<size_t>(v)]);
                                 }},
                      selector);
}

std::string stage_failure_text(std::string_view shape, const AuxiliaryStageFailure& f) {
    std::string text = fmt::format(fmt::runtime(shape), f.stage, registry::candidate_failure_class_name(f.failure), f.place,
                                   f.detail);
    if (f.cause) text += ": " + f.cause->to_string();
    return text;
}

}  // namespace

std::string fmt_execution_candidate_error(const ExecutionCandidateError& error) {
    using E = ExecutionCandidateError;
    return std::visit(
        Overloaded{
            [](const E::DeviceSelection& e) { return e.text; },
            [](const memory_admission::ExecutionMemoryError& e) { return e.to_string(); },
            [](const E::UnsupportedPlacement& e) {
                return fmt::format("execution placement '{}' is not supported by this model runtime", registry::candidate_placement_name(e.placement));
            },
            [](const E::NoAcceleratedPlacement&) { return std::string("model runtime supports no accelerated placement"); },
            [](const E::NoAcceleratedPlacementForProvider& e) {
                return fmt::format("model runtime supports no accelerated placement for provider {}",
                                   ggml_runtime::backend_provider_label(e.provider));
            },
            [](const E::NoDeviceMatches& e) {
                return fmt::format("no accelerated execution device matches {}", selector_text(e.selector));
            },
            [](const E::NoAcceleratedPlacementFor& e) {
                return fmt::format("model runtime supports no accelerated placement for {}", selector_text(e.selector));
            },
            [](const E::NoCandidateForIntent& e) {
                return fmt::format("no supported execution candidate exists for intent {}", e.preference);
            },
            [](const E::InventoryChanged& e) {
                return fmt::format("execution inventory changed while resolving route {}", e.route);
            }},
        error.kind);
}

std::string wrap_stream_vad_error(const AuxiliaryActivationError& error) {
    using E = AuxiliaryActivationError;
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
