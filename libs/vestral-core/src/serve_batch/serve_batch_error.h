#pragma once
// The errors of a serve-batch engine and its lane; every text begins with the family word.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ggml_runtime/backend_provider.h"
#include "registry/decode_output_plan.h"

namespace vestral::serve_batch {

using registry::DecodeOutputPlan;
enum class DecodeReuseMode : uint8_t { FreshGraph = 0, ReusableGraph = 1 };
std::string_view decode_output_plan_name(DecodeOutputPlan plan);
std::string_view decode_reuse_mode_name(DecodeReuseMode mode);

struct ServeBatchError {
    struct MaxBatchTooSmall { size_t max_batch; };
    struct UnsupportedBackend { ggml_runtime::BackendProvider provider; };
    struct NonReusableTopology { DecodeOutputPlan plan; DecodeReuseMode reuse; };  // Cohere only
    struct RegistryPoisoned {};
    struct SpawnFailed { std::string message; };
    struct QueueFull {};
    struct Disconnected {};
    struct ReplyTimedOut {};
    struct OwnerFailed { std::string message; };
    struct DecodeFailed { std::string message; };
    struct Canceled {};  // the request's transcription control fired (Qwen only)
    std::variant<MaxBatchTooSmall, UnsupportedBackend, NonReusableTopology, RegistryPoisoned, SpawnFailed, QueueFull, Disconnected,
                 ReplyTimedOut, OwnerFailed, DecodeFailed, Canceled>
        kind;
    bool runtime_poisoned = false;  // the failure left the engine's runtime unable to serve again

    static ServeBatchError owner_failed(std::string message) { return {OwnerFailed{std::move(message)}}; }
    static ServeBatchError decode_failed(std::string message) { return {DecodeFailed{std::move(message)}}; }
    static ServeBatchError canceled() { return {Canceled{}}; }
};

// A poisoned runtime (a lost device, a poisoned graph) ends its lane; the next request gets a new one.
inline bool poisons_runtime(const ServeBatchError& error) { return error.runtime_poisoned; }

// "whisper", "cohere", "moonshine" or "qwen" followed by the variant's text.
std::string serve_batch_error_text(std::string_view family_word, const ServeBatchError& error);

// A hook's failure as the decode failure its callers read, under the family word; it keeps the
// runtime's poisoning.
ServeBatchError family_decode_failure(std::string_view family_word, const ServeBatchError& error);

// A full queue, a gone owner and a reply that never came leave the request to its caller to retry
// (a full queue at once); none for any other failure, which is the decoder's.
struct ServeBatchBusy {
    bool queue_full = false;
};
std::optional<ServeBatchBusy> serve_batch_busy(const ServeBatchError& error);

// On unless VESTRAL_SERVE_BATCH_TRACE is unset, empty, "0" or "false" in any case; read at every call.
bool serve_batch_trace_enabled();

}  // namespace vestral::serve_batch
