#pragma once
// Every failure of a Cohere request that leaves the family's executor, and its conversion into the
// registry's error at the boundary.
#include <cstdint>
#include <string>
#include <string_view>

#include "registry/executor_binding_error.h"

namespace vestral::models::cohere {

inline constexpr std::string_view kCohereExecutorId = "cohere-transcribe.ggml-executor.v1";
inline constexpr std::string_view kCohereAdapterId = "ggml-family-cohere-transcribe-runtime-v1";

struct CohereExecutorError {
    enum class Kind : std::uint8_t {
        AdapterMismatch, RuntimePreparation, Frontend, Encoder, Decoder, RuntimeOwnership, ServeBatchUnavailable
    };
    Kind kind;
    std::string message;  // the detail; for AdapterMismatch the adapter got
    std::string lane{};   // RuntimeOwnership: "encoder", "decoder" or "unified-runtime"
    bool retryable = false;  // ServeBatchUnavailable
    bool request_refused = false;  // the request's hot words or their weight, not the engine, are at fault

    static CohereExecutorError adapter_mismatch(std::string got) { return {Kind::AdapterMismatch, std::move(got)}; }
    static CohereExecutorError runtime_preparation(std::string m) { return {Kind::RuntimePreparation, std::move(m)}; }
    static CohereExecutorError frontend(std::string m) { return {Kind::Frontend, std::move(m)}; }
    static CohereExecutorError encoder(std::string m) { return {Kind::Encoder, std::move(m)}; }
    static CohereExecutorError decoder(std::string m) { return {Kind::Decoder, std::move(m)}; }
    static CohereExecutorError runtime_ownership(std::string lane, std::string m) { return {Kind::RuntimeOwnership, std::move(m), std::move(lane)}; }
    static CohereExecutorError serve_batch_unavailable(bool retryable, std::string m) {
        return {Kind::ServeBatchUnavailable, std::move(m), {}, retryable};
    }
};

std::string fmt_cohere_executor_error(const CohereExecutorError& error);
// `adapter_id` must outlive the result (it names a descriptor's adapter).
registry::ExecutorBindingError map_cohere_executor_error(const CohereExecutorError& error, std::string_view adapter_id);

}  // namespace vestral::models::cohere
