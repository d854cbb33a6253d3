#pragma once
// Sizing a Qwen3-ASR request's self-attention cache at prepare time: the prompt probed with one
// audio row, thirteen audio positions per started block of 100 mel rows, the generation budget of
// twelve tokens per second (at least 96, plus 32), for the invocation (logical) and for the session
// envelope (reserve). Nothing is allocated here.
#include <cstdint>
#include <expected>
#include <string_view>

#include "models/qwen/decode_prompt.h"
#include "packs/gguf_metadata.h"
#include "registry/decoder_state.h"
#include "registry/executor_interface.h"

namespace vestral::models::qwen {

inline constexpr std::string_view kQwen3SelfKvState = "qwen3.decoder.self_kv";
inline constexpr std::string_view kQwen3AsrPlanningFamily = "qwen3-asr";

// The most tokens a request of `samples` at `rate` may generate after `prompt_len` positions:
// min(max_positions - prompt_len, max(ceil(12 samples / rate), 96) + 32); none when it overflows.
std::optional<std::uint64_t> qwen3_asr_generation_budget(std::uint64_t samples, std::uint32_t rate, std::uint64_t prompt_len,
                                                         std::uint64_t max_positions);

struct Qwen3AsrDecoderStatePlanRequest {
    const registry::TranscriptionOptions& options;
    registry::DecoderInvocationShape invocation;
    registry::DecoderSessionEnvelope envelope;  // its prompt allowance is room for context text
    registry::PlacementClass placement = registry::PlacementClass::Cpu;
};

std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_qwen3_asr_decoder_topology(
    const Qwen3AsrDecoderStatePlanRequest& request, const Qwen3AsrModelConfig& config, const Qwen3AsrTokenizer* tokenizer);
// Reads the configuration from the pack's metadata; a tokenizer that does not load means none.
std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> prepare_qwen3_asr_topology_from_pack(
    const Qwen3AsrDecoderStatePlanRequest& request, const ggml_runtime::GgufMetadata& pack);

}  // namespace vestral::models::qwen
