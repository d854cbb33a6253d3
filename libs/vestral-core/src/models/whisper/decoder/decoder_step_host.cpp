/*
 * Guards the host arrays around one decoder step. The token ids and their position range are
 * checked against the step's limits before they go in, and the cross-attention weights that come
 * out are reduced to one value per encoder frame for the last token. Both report failure through
 * WhisperDecoderGraphError and keep no state between calls. The trace writer completes a caller's
 * timing record and prints it as a single line.
 */
#include "models/whisper/decoder/decoder_step_host.h"

#include <fmt/format.h>

#include <cmath>

#include "common/env.h"
#include "ggml_runtime/trace_output.h"

namespace vestral::models::whisper {

std::expected<void, WhisperDecoderGraphError> check_decoder_prefix_tokens(const DecoderStepLimits& limits,
                                                                          std::string_view label,
                                                                          std::span<const std::uint32_t> ids,
                                                                          std::uint64_t start) {
    if (ids.empty()) return decoder_input_invalid(fmt::format("{} must be non-empty", label));
    if (ids.size() > limits.token_count) {
        return decoder_input_invalid(fmt::format("{} length {} exceeds planned token_count {}", label, ids.size(), limits.token_count));
    }
    std::uint64_t end = 0;
    // The sum is checked for wrap first, since a wrapped `end` would be small and pass the
    // position test below.
    if (__builtin_add_overflow(start, ids.size(), &end)) return decoder_input_invalid("decoder token position range overflows usize");
    // `end` is exclusive, so a range may finish exactly at the table's size: with 448 positions, 4
    // ids from 444 give 448 and pass, while 4 ids from 445 give 449 and fail.
    if (end > limits.positions) {
        return decoder_input_invalid(
            fmt::format("decoder token positions [{}, {}) exceed position embedding size {}", start, end, limits.positions));
    }
    for (std::uint32_t id : ids) {
        if (id >= limits.vocab_size) return decoder_input_invalid(fmt::format("{} contains out-of-vocabulary token id", label));
    }
    return {};
}

std::expected<std::vector<float>, WhisperDecoderGraphError> reduce_cross_attention_output(std::span<const float> weights,
                                                                                          std::uint64_t frames,
                                                                                          std::uint64_t n_tokens,
                                                                                          std::uint64_t n_head) {
    // Zero tokens would wrap `n_tokens - 1` below, and zero heads would make `share` a division by
    // zero.
    if (frames == 0 || n_tokens == 0 || n_head == 0) return decoder_execution_failed("decoder cross-attention output has an empty dimension");
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(frames, n_tokens, &count) || __builtin_mul_overflow(count, n_head, &count)) {
        return decoder_execution_failed("decoder cross-attention output shape overflowed");
    }
    // An exact length match keeps the index arithmetic of the averaging loop inside `weights`.
    if (weights.size() != count) {
        return decoder_execution_failed(
            fmt::format("decoder cross-attention output length mismatch: got {}, expected {}", weights.size(), count));
    }
    std::vector<float> profile(frames, 0.0f);
    const float share = 1.0f / static_cast<float>(n_head);
    for (std::uint64_t f = 0; f < frames; ++f) {
        float sum = 0;
        // Frames vary fastest, then tokens, then heads. With 3 frames, 2 tokens and 2 heads, frame
        // 1 of the last token is read at 1 + 3·1 = 4 and 1 + 3·3 = 10.
        for (std::uint64_t h = 0; h < n_head; ++h) sum += weights[f + frames * (n_tokens - 1 + n_tokens * h)];
        profile[f] = sum * share;
        if (!std::isfinite(profile[f])) return decoder_execution_failed("decoder cross-attention output contains non-finite values");
    }
    float total = 0;
    for (float v : profile) total += v;
    // A zero, negative or overflowed total leaves the plain head averages in place, so callers
    // can't count on a sum of 1.
    if (std::isfinite(total) && total > 0) {
        for (float& v : profile) v /= total;
    }
    return profile;
}

void trace_decoder_graph_detail(DecoderGraphDetail d, std::uint64_t compute_us, TraceInstant started) {
    if (!env_var("VESTRAL_WHISPER_GGML_TRACE")) return;
    // `d` is the function's own copy, so filling in the two times leaves the caller's record
    // unchanged.
    d.compute_us = compute_us;
    d.total_us = elapsed_us(started);
    ggml_runtime::write_trace_line(fmt::format(
        "vestral_whisper_ggml_trace stage=decoder_graph event=detail status=ok token_label={} token_count={} upload_count={} "
        "upload_bytes={} cross_cache_misses={} graph_build_us={} upload_us={} compute_us={} total_us={}",
        d.token_label, d.token_count, d.upload_count, d.upload_bytes, d.cross_cache_misses, d.graph_build_us, d.upload_us,
        d.compute_us, d.total_us));
}

}  // namespace vestral::models::whisper
