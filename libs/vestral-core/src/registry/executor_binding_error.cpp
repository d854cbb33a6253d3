/*
 * Words the errors of executor operations and decides which of them count as a refused request.
 * Each error type has a visitor with one overload per alternative, and to_string runs it on the
 * stored variant. A route error or planning error nested in a binding error supplies its own text,
 * with nothing added around it.
 */
#include "registry/executor_binding_error.h"

#include <fmt/format.h>

namespace vestral::registry {

namespace {

// The detail is appended as it stands, so an empty one leaves the message ending in a colon and a
// space.
struct RouteDisplay {
    using E = ExecutionRouteError;
    std::string operator()(const E::DeviceNotFound& e) const {
        return "requested execution device was not found: " + e.detail;
    }
    std::string operator()(const E::NotAddressable& e) const {
        return "requested execution device is not exactly addressable: " + e.detail;
    }
    std::string operator()(const E::InitFailed& e) const { return "requested execution device failed to initialize: " + e.detail; }
    std::string operator()(const E::AcceleratedUnavailable&) const { return "no accelerated execution device is available"; }
};

// Many alternatives hold their ids as string views, so the viewed strings must still be alive when
// the message is made. The returned text is an own copy and has no such tie.
struct BindingDisplay {
    using E = ExecutorBindingError;
    std::string operator()(const E::UnsupportedCapability& e) const {
        return fmt::format("ggml execution capability is unsupported for adapter '{}': backend preference '{}'",
                           e.adapter_id, e.backend_preference);
    }
    std::string operator()(const E::ExecutorUnavailable& e) const {
        return fmt::format("no ggml executor is registered for adapter '{}' (family '{}') and capability '{}'",
                           e.adapter_id, e.model_family, e.capability);
    }
    std::string operator()(const E::VerifiedPackRouteMismatch& e) const {
        return fmt::format("verified pack route does not match selected family '{}' (architecture '{}')", e.model_family,
                           e.model_architecture);
    }
    std::string operator()(const DecoderStatePlanningError& e) const { return e.to_string(); }
    std::string operator()(const E::DecoderStateContractMismatch& e) const {
        return fmt::format("executor '{}' decoder-state contract does not match the state carried by adapter '{}'",
                           e.executor_id, e.adapter_id);
    }
    std::string operator()(const E::PhraseBiasUnsupported& e) const {
        return fmt::format("phrase bias / hotword boosting is unsupported for adapter '{}' (family '{}')", e.adapter_id,
                           e.model_family);
    }
    // Carries the reason but not the request_refused flag, which callers get from
    // request_refused() instead.
    std::string operator()(const E::ExecutorFailed& e) const {
        return fmt::format("ggml executor '{}' failed for adapter '{}': {}", e.executor_id, e.adapter_id, e.reason);
    }
    std::string operator()(const E::AdapterUnsupportedForFamily& e) const {
        return fmt::format(
            "an adapter pack is active ('{}') but model family '{}' does not implement an adapter-binding strategy; "
            "fail-closed",
            e.adapter_path, e.model_family);
    }
    std::string operator()(const E::AdapterBindingContractMismatch& e) const {
        return fmt::format("adapter binding contract mismatch for family '{}': descriptor declares '{}', executor provides '{}'",
                           e.model_family, e.declared, e.provided);
    }
    // Runs the route visitor above: a missing device with detail "gpu1" reads "requested execution
    // device was not found: gpu1" here too.
    std::string operator()(const ExecutionRouteError& e) const { return e.to_string(); }
    // The retryable flag does not show in the text; a caller that needs it must read the
    // alternative itself.
    std::string operator()(const E::ServeBatchUnavailable& e) const { return e.reason; }
};

}  // namespace

std::string ExecutionRouteError::to_string() const { return std::visit(RouteDisplay{}, kind); }

std::string ExecutorBindingError::to_string() const { return std::visit(BindingDisplay{}, kind); }

// Goes by the stored alternative, never by the message. An executor failure answers with its own
// flag, which is false unless whoever built the error set it; unsupported phrase bias is always a
// refusal, and the remaining alternatives, planning and route errors included, are not.
bool ExecutorBindingError::request_refused() const {
    if (const auto* failed = std::get_if<ExecutorFailed>(&kind)) return failed->request_refused;
    return std::holds_alternative<PhraseBiasUnsupported>(kind);
}

}  // namespace vestral::registry
