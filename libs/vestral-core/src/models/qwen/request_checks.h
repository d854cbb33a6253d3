#pragma once
// What a Qwen3-ASR request must satisfy before it decodes: the generation budget and the cache
// positions it implies, the request's planned self-attention cache against those positions, and
// the architecture descriptor's block stacks against the layers the runtime holds.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "models/qwen/execution_error.h"
#include "registry/block_stack_check.h"
#include "registry/executor_interface.h"

namespace vestral::models::qwen {

// B tokens may be generated; the cache holds K = prompt + B − 1 positions (the last pick is never
// written back).
struct Qwen3AsrDecodeCapacity {
    std::uint64_t budget = 0;
    std::uint64_t kv_positions = 0;
};

// Failures are the budget texts, without their "decode token budget is unavailable" prefix.
std::expected<Qwen3AsrDecodeCapacity, std::string> qwen3_asr_decode_capacity(std::uint64_t prompt_len, std::uint64_t samples,
                                                                            std::uint32_t rate, std::uint64_t max_positions);

// The resident positions the plan holds for the cache; its logical positions must be `kv_positions`.
// Failures are the decoder-state capacity kind.
std::expected<std::uint64_t, Qwen3AsrExecutionError> check_qwen3_asr_planned_capacity(const registry::DecoderStatePlan* plan,
                                                                          std::uint64_t kv_positions);

struct Qwen3AsrLayerCounts {
    std::uint64_t audio_metadata = 0, llm_metadata = 0;  // the pack's layer-count keys
    std::uint64_t audio_built = 0, llm_built = 0;        // the encoder layers and decoder plans the runtime holds
};

// The encoder stack, then the decoder stack; `declaration` none is the descriptor without stacks.
std::expected<void, std::string> check_qwen3_asr_block_stacks(const std::optional<registry::BlockStackDeclaration>& declaration,
                                                             const Qwen3AsrLayerCounts& counts);
// The same against the builtin descriptor of the family's architecture.
std::expected<void, std::string> check_qwen3_asr_block_stacks(const Qwen3AsrLayerCounts& counts);

}  // namespace vestral::models::qwen
