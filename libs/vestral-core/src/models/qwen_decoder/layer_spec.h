#pragma once
// The layer-stack description every whole-decoder graph of a runtime shares: its widths, head
// counts, key-value types, attention lane and the graph's own token, sequence and span counts.
#include <cstdint>

#include "models/qwen_decoder/decoder_runtime.h"

namespace vestral::models::qwen_decoder {

// On a GPU-class device prompts of three or more tokens over more than 32 positions take the
// explicit attention path; everything else uses flash attention.
nn::LlmDecoderLayerSpec whole_decoder_layer_spec(const QwenDecoderRuntime& runtime, std::uint64_t token_count, std::uint64_t n_seq,
                                                 std::uint64_t span, const ggml_runtime::RopeParams& rope, bool export_kv);

}  // namespace vestral::models::qwen_decoder
