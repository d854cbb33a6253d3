#include "serve_batch/serve_batch_error.h"

#include <fmt/format.h>

#include "common/env.h"
#include "common/overloaded.h"
#include "common/text.h"

namespace vestral::serve_batch {

std::string_view decode_output_plan_name(DecodeOutputPlan plan) {
    switch (plan) {
        case DecodeOutputPlan::FullLogits: return "FullLogits";
        case DecodeOutputPlan::CompleteScores: return "CompleteScores";
        case DecodeOutputPlan::NativeFirstMaxToken: return "NativeFirstMaxToken";
    }
    return "Unknown";
}

std::string_view decode_reuse_mode_name(DecodeReuseMode mode) {
    return mode == DecodeReuseMode::FreshGraph ? "FreshGraph" : "ReusableGraph";
}

std::string serve_batch_error_text(std::string_view family, const ServeBatchError& error) {
    using E = ServeBatchError;
    return std::visit(
        Overloaded{
            [&](const E::MaxBatchTooSmall& e) {
                return fmt::format("{} serve batch requires max batch >= 2 when enabled, got {}", family, e.max_batch);
            },
            [&](const E::UnsupportedBackend& e) {
                return fmt::format("{} serve batch supports only gpu-class direct ggml backends, got {}", family,
                                   ggml_runtime::backend_provider_label(e.provider));
            },
            [&](const E::NonReusableTopology& e) {
                return fmt::format("{} serve batch requires a reusable full-logit topology, got plan={} reuse={}", family,
                                   decode_output_plan_name(e.plan), decode_reuse_mode_name(e.reuse));
            },
            [&](const E::RegistryPoisoned&) { return fmt::format("{} serve batch engine registry mutex is poisoned", family); },
            [&](const E::SpawnFailed& e) { return fmt::format("{} serve batch owner thread spawn failed: {}", family, e.message); },
            [&](const E::QueueFull&) { return fmt::format("{} serve batch queue is full", family); },
            [&](const E::Disconnected&) { return fmt::format("{} serve batch owner thread is disconnected", family); },
            [&](const E::ReplyTimedOut&) { return fmt::format("{} serve batch owner reply timed out", family); },
            [&](const E::OwnerFailed& e) { return fmt::format("{} serve batch owner failed: {}", family, e.message); },
            [&](const E::DecodeFailed& e) { return fmt::format("{} serve batch decode failed: {}", family, e.message); },
            [&](const E::Canceled&) { return fmt::format("{} serve batch canceled by transcription control", family); },
        },
        error.kind);
}

ServeBatchError family_decode_failure(std::string_view family_word, const ServeBatchError& error) {
    ServeBatchError failure = ServeBatchError::decode_failed(serve_batch_error_text(family_word, error));
    failure.runtime_poisoned = error.runtime_poisoned;
    return failure;
}

std::optional<ServeBatchBusy> serve_batch_busy(const ServeBatchError& error) {
    using E = ServeBatchError;
    const bool queue_full = std::holds_alternative<E::QueueFull>(error.kind);
    if (queue_full || std::holds_alternative<E::Disconnected>(error.kind) || std::holds_alternative<E::ReplyTimedOut>(error.kind)) return ServeBatchBusy{queue_full};
    return std::nullopt;
}

bool serve_batch_trace_enabled() {
    const std::optional<std::string> text = env_var("VESTRAL_SERVE_BATCH_TRACE");
    if (!text) return false;
    return !(text->empty() || *text == "0" || equals_ignore_ascii_case(*text, "false"));
}

}  // namespace vestral::serve_batch
