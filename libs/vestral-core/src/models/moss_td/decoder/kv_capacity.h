#pragma once
// How many positions a MOSS request's decoder needs, from its audio length alone: the adaptor rows
// of its 30 s windows, the prompt's fixed tokens and time-marker digits, and the generation
// budget of 23 tokens a second (at most 3968, plus 128), within the 8192-position cap.
#include <cstdint>
#include <expected>

#include "decoding/generation_budget.h"
#include "models/moss_td/import/runtime_contract.h"
#include "packs/gguf_metadata.h"
#include "registry/decoder_state.h"
#include "registry/kv_state.h"

namespace vestral::models::moss_td {

inline constexpr std::string_view kMossTdSelfKvState = "moss-td.decoder.self_kv";
inline constexpr std::uint64_t kMossTdMaxSamples = 960'000;
inline constexpr std::uint64_t kMossTdContextCap = 8192;
inline constexpr std::uint64_t kMossTdMinimumBudget = 128;

// min(max_positions, 8192).
std::uint64_t moss_td_context_cap(std::uint64_t max_positions);

// min(cap − prompt, min(ceil(23 · samples / 16000), 3968) + 128), refused below 128 free positions.
std::expected<std::uint64_t, decoding::GenerationBudgetError> moss_td_decode_token_budget(std::uint64_t samples, std::uint64_t prompt_tokens,
                                                                                         std::uint64_t cap);

// Adaptor rows of `samples`: per 30 s window min(max_source_positions, ceil(w / (merge · 320)) · merge)
// kept encoder frames, divided by merge. Zero merge or overflow: none.
std::optional<std::uint64_t> moss_td_audio_rows(std::uint64_t samples, std::uint64_t merge_size, std::uint64_t max_source_positions);

// Digit tokens of the markers 5, 10, ... up to floor(2 · rows / 25) seconds.
std::uint64_t moss_td_marker_digit_tokens(std::uint64_t audio_rows);

struct MossTdCapacityTopology {
    std::uint64_t max_source_positions = 0, llm_layers = 0, llm_kv_heads = 0, llm_head_dim = 0, llm_max_positions = 0, merge_size = 0;
    std::uint64_t fixed_prompt_tokens = 0;
    registry::KvElementType host_kv = registry::KvElementType::F32, resident_kv = registry::KvElementType::F16;
};

std::expected<registry::DecoderStateAllocation, registry::DecoderStateError> plan_moss_td_kv_capacity(const MossTdCapacityTopology& topology,
                                                                                                     std::uint64_t samples, std::uint32_t sample_rate,
                                                                                                     std::uint32_t sequences);

// The topology of a pack; q8_0 keys and values on both sides when the backend stores them so.
MossTdCapacityTopology moss_td_capacity_topology(const MossTdPackMetadata& metadata, std::uint64_t fixed_prompt_tokens, bool accelerated);

// The pack's planned self-attention cache: the invocation within its envelope, each planned,
// their footprints summed.
std::expected<registry::PlannedDecoderState, registry::DecoderStatePlanningError> plan_moss_td_decoder_state(
    const ggml_runtime::GgufMetadata& metadata, const registry::DecoderInvocation& invocation, const registry::DecoderInvocationEnvelope& envelope,
    bool accelerated);

}  // namespace vestral::models::moss_td
