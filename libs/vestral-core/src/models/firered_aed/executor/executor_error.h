#pragma once
// The one error of the FireRed AED executor, its display texts, and its conversion for the registry.
#include <cstdint>
#include <string>
#include <string_view>

#include "registry/executor_interface.h"

namespace vestral::models::firered_aed {

inline constexpr std::string_view kFireRedAedExecutorId = "firered-aed.ggml-executor.v0";
inline constexpr std::string_view kFireRedAedAdapterId = "ggml-family-firered-aed-runtime-v1";

struct FireRedAedExecutorError {
    enum class Kind : std::uint8_t { AdapterMismatch, MetadataContract, Tokenizer, Cmvn, Frontend, Encoder, Decoder, RuntimeOwnership, AudioWindow };
    Kind kind;
    std::string message;  // AdapterMismatch: the adapter got
    std::string label{};  // RuntimeOwnership: the lane
    float seconds = 0;    // AudioWindow: the request's duration
    std::string to_string() const;
};

registry::ExecutorBindingError map_firered_aed_executor_error(const FireRedAedExecutorError& error, std::string_view adapter_id);

}  // namespace vestral::models::firered_aed
