#pragma once
// Host-side pieces of one decoder step: the check of its token ids and positions, the per-frame
// cross-attention profile of the last token and the step's detail trace line.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "models/whisper/import/errors.h"
#include "models/whisper/runtime/trace.h"

namespace vestral::models::whisper {

struct DecoderStepLimits {
    std::uint64_t token_count = 0;  // the most tokens one step may carry
    std::uint64_t vocab_size = 0;
    std::uint64_t positions = 0;  // rows of the position embedding
};

std::expected<void, WhisperDecoderGraphError> check_decoder_prefix_tokens(const DecoderStepLimits& limits,
                                                                          std::string_view label,
                                                                          std::span<const std::uint32_t> ids,
                                                                          std::uint64_t start);

// The last token's weights [frames, n_tokens, n_head] averaged over the heads, normalised to sum 1
// when the sum is positive and finite.
std::expected<std::vector<float>, WhisperDecoderGraphError> reduce_cross_attention_output(std::span<const float> weights,
                                                                                          std::uint64_t frames,
                                                                                          std::uint64_t n_tokens,
                                                                                          std::uint64_t n_head);

struct DecoderGraphDetail {
    std::string_view token_label;
    std::uint64_t token_count = 0;
    std::uint64_t upload_count = 0;
    std::uint64_t upload_bytes = 0;
    std::uint64_t cross_cache_misses = 0;
    // Microseconds: a one-token step's graph and host times are a few milliseconds together.
    std::uint64_t graph_build_us = 0;
    std::uint64_t upload_us = 0;
    std::uint64_t compute_us = 0;
    std::uint64_t total_us = 0;
};
// Written when VESTRAL_WHISPER_GGML_TRACE is present, with any value, once the step's compute took
// `compute_us`: its total time runs from `started` to now.
void trace_decoder_graph_detail(DecoderGraphDetail detail, std::uint64_t compute_us, TraceInstant started);

}  // namespace vestral::models::whisper
