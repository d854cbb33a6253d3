#pragma once
// The KV-cache entry of one decoder state stream: the bytes one position takes across all layers,
// heads, keys and values, times the positions and sequences the stream must hold; and the stream
// of a prompt of audio rows and text followed by a generation budget.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "ggml_runtime/checked_ops/loaded_weights.h"
#include "registry/decoder_state.h"

namespace vestral::registry {

using ggml_runtime::KvElementType;

struct KvGeometry {
    uint64_t n_layers = 0, kv_heads = 0, head_dim = 0;
};
// "KvGeometry { n_layers: 4, kv_heads: 8, head_dim: 36 }"
std::string kv_geometry_debug(const KvGeometry& geometry);

// Bytes of one cache position in host and in resident memory, or the reason the geometry or a
// storage type cannot hold a cache.
std::expected<StateBytes, std::string> check_kv_geometry(const KvGeometry& geometry, KvElementType host,
                                                         KvElementType resident);

struct KvStateRequest {
    std::string_view state_id;  // a static text of the family
    DecoderStateKind kind = DecoderStateKind::SelfAttentionKv;
    uint64_t positions = 0, hard_cap = 0;
    KvGeometry geometry;
    KvElementType host = KvElementType::F32, resident = KvElementType::F32;
    uint64_t sequences = 0;
};

// The sequence count and the byte counts are checked before the id and the position rules.
std::expected<DecoderStateAllocation, DecoderStateError> kv_state_bytes(const KvStateRequest& request);

// A state of `bytes` holding `positions` under `hard_cap`: a non-blank id, a positive cap, at
// least one position and none past the cap.
std::expected<DecoderStateAllocation, DecoderStateError> state_allocation(std::string_view state_id, uint64_t positions, uint64_t hard_cap,
                                                                          StateBytes bytes, DecoderStateKind kind);

// One cache of an encoder-decoder pair: the positions it writes within its cap, and its bytes,
// all resident.
struct ResidentKvSpan {
    std::string_view state_id;  // a static text of the family
    uint64_t positions = 0, hard_cap = 0, resident_bytes = 0;
};
// The decoder's self-attention cache, then its cross-attention cache over the encoder frames; the
// self cache's refusal comes first.
std::expected<std::array<DecoderStateAllocation, 2>, DecoderStateError> self_cross_kv_states(const ResidentKvSpan& self,
                                                                                            const ResidentKvSpan& cross);

// `budget` generated positions after `prompt` ones within `hard_cap`.
std::expected<void, DecoderStateError> check_prompt_generation_capacity(std::string_view state_id, uint64_t prompt, uint64_t budget,
                                                                        uint64_t hard_cap);

// 16 kHz audio of at most `max_samples` samples, its rows plus `text_positions` the prompt, then
// `budget` tokens within the request's cap: prompt + budget − 1 positions, as the last token is
// never written back. `prompt_overflow` names the prompt sum in its overflow refusal.
struct AudioPromptKvPlan {
    uint64_t max_samples = 0, text_positions = 0, budget = 0;
    std::string_view prompt_overflow;
    KvStateRequest kv;  // its positions are the plan's
};
using AudioPromptRows = std::function<std::expected<uint64_t, DecoderStateError>(uint64_t samples)>;
std::expected<DecoderStateAllocation, DecoderStateError> plan_audio_prompt_kv_state(const AudioPromptKvPlan& plan, uint32_t sample_rate,
                                                                                    uint64_t samples, const AudioPromptRows& audio_rows);

}  // namespace vestral::registry
