#pragma once
// The error of every executor operation. Planning failures pass through unchanged, so a failed
// plan carries the innermost decoder-state error's text.
#include <string>
#include <string_view>
#include <variant>

#include "registry/decoder_state.h"

namespace vestral::registry {

struct ExecutionRouteError {
    struct DeviceNotFound { std::string detail; };
    struct NotAddressable { std::string detail; };
    struct InitFailed { std::string detail; };
    struct AcceleratedUnavailable {};
    std::variant<DeviceNotFound, NotAddressable, InitFailed, AcceleratedUnavailable> kind;

    std::string to_string() const;
};

struct ExecutorBindingError {
    struct UnsupportedCapability { std::string_view adapter_id, backend_preference; };
    struct ExecutorUnavailable { std::string_view adapter_id, model_family, capability; };
    struct VerifiedPackRouteMismatch { std::string_view model_family, model_architecture; };
    struct DecoderStateContractMismatch { std::string_view executor_id, adapter_id; };
    struct PhraseBiasUnsupported { std::string_view adapter_id, model_family; };
    // `request_refused`: the request asked for what the model cannot do (a language it lacks, hot
    // words its tokenizer cannot encode).
    struct ExecutorFailed { std::string_view executor_id, adapter_id; std::string reason; bool request_refused = false; };
    struct AdapterUnsupportedForFamily { std::string_view model_family; std::string adapter_path; };
    struct AdapterBindingContractMismatch { std::string_view model_family, declared, provided; };
    struct ServeBatchUnavailable { std::string reason; bool retryable; };

    std::variant<UnsupportedCapability, ExecutorUnavailable, VerifiedPackRouteMismatch, DecoderStatePlanningError,
                 DecoderStateContractMismatch, PhraseBiasUnsupported, ExecutorFailed, AdapterUnsupportedForFamily,
                 AdapterBindingContractMismatch, ExecutionRouteError, ServeBatchUnavailable>
        kind;

    std::string to_string() const;
    // The request asked for what the model cannot do: the caller's fault, not the engine's.
    bool request_refused() const;
};

}  // namespace vestral::registry
