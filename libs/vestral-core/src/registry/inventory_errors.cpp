/*
 * Renders the three builtin error types as messages. Each to_string visits its variant with a
 * display struct that has one overload per alternative, so the alternative held picks the wording
 * and supplies the values.
 */
#include "registry/inventory_errors.h"

#include <fmt/format.h>

namespace vestral::registry {

namespace {

// Shared by the tokenizer and front-end displays so that both word an unknown architecture alike.
std::string unknown_architecture(const std::string& architecture) {
    return fmt::format("unknown builtin model architecture '{}'", architecture);
}

// There is no catch-all overload: an alternative added to the variant without one here stops
// std::visit from compiling, which keeps the messages complete.
struct InventoryDisplay {
    using E = BuiltinInventoryError;
    std::string operator()(const E::UnknownExecutorComponent& e) const {
        return fmt::format("unknown builtin executor component '{}' for architecture '{}'", e.component, e.architecture);
    }
    std::string operator()(const E::DuplicateArchitecture& e) const {
        return fmt::format("duplicate builtin architecture '{}' in executor inventory", e.architecture);
    }
    std::string operator()(const E::ExecutorComponentMismatch& e) const {
        return fmt::format("builtin executor component mismatch for architecture '{}': declared='{}', actual='{}'",
                           e.architecture, e.declared, e.actual);
    }
    std::string operator()(const E::DecoderStateContractFailed& e) const {
        return fmt::format("builtin executor decoder-state contract failed for architecture '{}': {}", e.architecture,
                           e.message);
    }
    // The topologies are enum values, so they go through decoder_state_topology_name, declared
    // first and actual second, to match the order in the text.
    std::string operator()(const E::DecoderStateTopologyMismatch& e) const {
        return fmt::format("builtin executor decoder-state topology mismatch for architecture '{}': declared={}, actual={}",
                           e.architecture, arch::decoder_state_topology_name(e.declared),
                           arch::decoder_state_topology_name(e.actual));
    }
};

struct TokenizerDisplay {
    using E = BuiltinTokenizerError;
    std::string operator()(const E::UnknownArchitecture& e) const { return unknown_architecture(e.architecture); }
    std::string operator()(const E::UnknownTokenizer& e) const {
        return fmt::format("unknown builtin tokenizer '{}'", e.tokenizer);
    }
    // The builder's own error text is appended unchanged, so the cause stays readable in the outer
    // message.
    std::string operator()(const E::MaterializationFailed& e) const {
        return fmt::format("builtin tokenizer '{}' materialization failed: {}", e.tokenizer, e.builder_error);
    }
};

// Unsupported and Failed carry the same fields and differ only in wording; the alternative chosen
// by the caller is what tells the two cases apart.
struct FrontendDisplay {
    using E = BuiltinFrontendError;
    std::string operator()(const E::UnknownArchitecture& e) const { return unknown_architecture(e.architecture); }
    std::string operator()(const E::UnknownFrontend& e) const {
        return fmt::format("unknown builtin audio frontend '{}'", e.frontend);
    }
    std::string operator()(const E::Unsupported& e) const {
        return fmt::format("builtin audio frontend '{}' materialization is unsupported: {}", e.frontend, e.message);
    }
    std::string operator()(const E::Failed& e) const {
        return fmt::format("builtin audio frontend '{}' materialization failed: {}", e.frontend, e.message);
    }
};

}  // namespace

// The display structs hold no state, so a temporary per call is enough.
std::string BuiltinInventoryError::to_string() const { return std::visit(InventoryDisplay{}, kind); }
std::string BuiltinTokenizerError::to_string() const { return std::visit(TokenizerDisplay{}, kind); }
std::string BuiltinFrontendError::to_string() const { return std::visit(FrontendDisplay{}, kind); }

}  // namespace vestral::registry
