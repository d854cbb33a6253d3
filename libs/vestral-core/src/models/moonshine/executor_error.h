#pragma once
// The one error of the Moonshine executor, its display texts, and its conversion for the registry.
#include <cstdint>
#include <string>
#include <string_view>

#include "registry/executor_interface.h"

namespace vestral::models::moonshine {

inline constexpr std::string_view kMoonshineExecutorId = "moonshine.ggml-executor.v0";
inline constexpr std::string_view kMoonshineAdapterId = "ggml-family-moonshine-runtime-v1";

struct MoonshineExecutorError {
    enum class Kind : std::uint8_t { AdapterMismatch, AdapterRejected, RuntimePreparation, Frontend, Encoder, Decoder, RuntimeOwnership, ServeBatchBusy };
    Kind kind;
    std::string message;  // the detail; for AdapterMismatch the adapter got
    std::string label{};  // RuntimeOwnership
    bool queue_full = false;  // ServeBatchBusy: the caller may retry at once
    bool request_refused = false;  // the request's hot words or their weight, not the engine, are at fault
    std::string to_string() const;
};

registry::ExecutorBindingError map_moonshine_executor_error(const MoonshineExecutorError& error, std::string_view adapter_id);

}  // namespace vestral::models::moonshine
