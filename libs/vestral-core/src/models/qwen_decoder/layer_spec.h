#pragma once
// The layer-stack description every whole-decoder graph of a runtime shares: its widths, head
// counts, key-value types, attention lane and the graph's own token, sequence and span counts.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ggml_runtime/graph_error.h"

#include "models/qwen_decoder/decode_profile.h"
#include "models/qwen_decoder/decoder_runtime.h"

namespace vestral::models::qwen_decoder {

// The largest value a graph's i32 inputs hold.
inline constexpr std::uint64_t kGraphI32Max = 2147483647;

// `values` as a graph's i32 input; a value past the i32 range is refused as `refusal`.
template <class T>
std::expected<std::vector<std::int32_t>, ggml_runtime::GgmlCpuGraphError> graph_i32_values(std::span<const T> values, const char* refusal) {
    std::vector<std::int32_t> out;
    out.reserve(values.size());
    for (T v : values) {
        if (v > kGraphI32Max) return std::unexpected(ggml_runtime::graph_error::unsupported(refusal));
        out.push_back(static_cast<std::int32_t>(v));
    }
    return out;
}

// On a GPU-class device prompts of three or more tokens over more than 32 positions take the
// explicit attention path; everything else uses flash attention.
nn::LlmDecoderLayerSpec whole_decoder_layer_spec(const QwenDecoderRuntime& runtime, std::uint64_t token_count, std::uint64_t n_seq,
                                                 std::uint64_t span, const ggml_runtime::RopeParams& rope, bool export_kv);

}  // namespace vestral::models::qwen_decoder
