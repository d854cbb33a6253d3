/*
 * Turns a candidate error into one message by visiting its variant. Errors that arrive with their
 * own text keep it, and the other cases are worded here. The visitor has no catch-all, so a new
 * alternative needs a handler before this compiles.
 */
#include "registry/execution_candidate_error.h"

#include <fmt/format.h>

#include "common/overloaded.h"

namespace vestral::registry {

namespace {

// Says which sort of selector it was as well as its value: the vendor Nvidia gives "hardware
// vendor NVIDIA", which the callers below put at the end of their sentences.
std::string selector_text(const DeviceSelector& selector) {
    // Indexed by HardwareVendor, so the order must follow that enum.
    static constexpr std::string_view vendors[] = {"Apple", "NVIDIA", "AMD", "Intel"};
    return std::visit(Overloaded{[](ggml_runtime::BackendProvider p) {
                                     return fmt::format("provider {}", ggml_runtime::backend_provider_label(p));
                                 },
                                 [](HardwareVendor v) {
                                     return fmt::format("hardware vendor {}", vendors[static_cast<size_t>(v)]);
                                 }},
                      selector);
}

}  // namespace

std::string fmt_execution_candidate_error(const ExecutionCandidateError& error) {
    using E = ExecutionCandidateError;
    // std::visit wants the same return type from each handler, which is why even the fixed text is
    // wrapped in a std::string.
    return std::visit(
        Overloaded{
            [](const E::DeviceSelection& e) { return e.text; },
            [](const memory_admission::ExecutionMemoryError& e) { return e.to_string(); },
            [](const E::UnsupportedPlacement& e) {
                return fmt::format("execution placement '{}' is not supported by this model runtime", candidate_placement_name(e.placement));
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
                // With a provider selector this gives the same words as the provider-only case
                // above, so the two can be told apart only by their type, not by the message.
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

}  // namespace vestral::registry
