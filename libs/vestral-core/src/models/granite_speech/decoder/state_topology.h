#pragma once
// The Granite decoder's self-attention key-value state for one audio length: the projector's
// audio tokens (16 kHz, 160 samples a frame, frame pairs stacked, whole windows) plus the prompt's
// text positions, with room for 256 generated tokens under the 4096-position cap.
#include <cstdint>
#include <expected>
#include <vector>

#include "registry/decoder_state.h"

namespace vestral::models::granite_speech {

inline constexpr const char* kGraniteSelfKvState = "granite-speech.decoder.self_kv";
inline constexpr std::uint64_t kGraniteMaxSamples = 6'096'000;  // 381 s at 16 kHz
inline constexpr std::uint64_t kGraniteGeneratedTokens = 256;
inline constexpr std::uint64_t kGranitePositionCap = 4096;

struct GraniteStateQuoteParams {
    std::uint64_t num_hidden_layers = 0, num_key_value_heads = 0, head_dim = 0;
    std::uint64_t window_size = 0, downsample_rate = 0;
    std::uint64_t text_positions = 0;  // the prompt's tokens but its one audio placeholder
    bool resident = false;             // the bytes are device memory, else host memory
};

// One allocation: positions = prompt positions + 255, hard cap 4096, bytes on one side.
std::expected<std::vector<registry::DecoderStateAllocation>, registry::DecoderStateError> granite_decoder_state_topology(
    const GraniteStateQuoteParams& params, const registry::DecoderInvocationShape& shape);

}  // namespace vestral::models::granite_speech
