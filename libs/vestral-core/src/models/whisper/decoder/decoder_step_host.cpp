#include "models/whisper/decoder/decoder_step_host.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "common/env.h"
#include "ggml_runtime/trace_output.h"

namespace vestral::models::whisper {

using GK = WhisperDecoderGraphError::Kind;

namespace {

std::unexpected<WhisperDecoderGraphError> table_error(std::string_view table, std::string message) {
    return std::unexpected(WhisperDecoderGraphError{GK::MaterializationFailed, std::move(message), std::string(table)});
}

// Bits of a float ordered as the IEEE total order (-0.0 below +0.0).
std::int32_t total_order_key(float v) {
    std::int32_t bits;
    std::memcpy(&bits, &v, 4);
    return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7FFFFFFF) : bits;
}

// Row `row`, column `column` of a stored table: rows keep their stored order (row·cols + column)
// whatever label the dims carry, as the rows the device gathers.
std::expected<float, WhisperDecoderGraphError> embedding_value_at(const std::vector<float>& values, const HostEmbeddingTable& table,
                                                                  std::uint64_t row, std::uint64_t column) {
    std::uint64_t index = 0;
    if (__builtin_mul_overflow(row, table.cols, &index) || __builtin_add_overflow(index, column, &index)) {
        return table_error(table.name, "embedding index overflow");
    }
    if (index >= values.size()) return table_error(table.name, fmt::format("embedding index {} out of bounds (len={})", index, values.size()));
    return values[index];
}

}  // namespace

std::expected<void, WhisperDecoderGraphError> check_decoder_prefix_tokens(const DecoderStepLimits& limits,
                                                                          std::string_view label,
                                                                          std::span<const std::uint32_t> ids,
                                                                          std::uint64_t start) {
    if (ids.empty()) return decoder_input_invalid(fmt::format("{} must be non-empty", label));
    if (ids.size() > limits.token_count) {
        return decoder_input_invalid(fmt::format("{} length {} exceeds planned token_count {}", label, ids.size(), limits.token_count));
    }
    std::uint64_t end = 0;
    if (__builtin_add_overflow(start, ids.size(), &end)) return decoder_input_invalid("decoder token position range overflows usize");
    if (end > limits.positions) {
        return decoder_input_invalid(
            fmt::format("decoder token positions [{}, {}) exceed position embedding size {}", start, end, limits.positions));
    }
    for (std::uint32_t id : ids) {
        if (id >= limits.vocab_size) return decoder_input_invalid(fmt::format("{} contains out-of-vocabulary token id", label));
    }
    return {};
}

std::expected<std::vector<float>, WhisperDecoderGraphError> whisper_decoder_input_embeddings(
    const DecoderTensorSource& source, const HostEmbeddingTable& tokens, const HostEmbeddingTable& positions,
    std::span<const std::uint32_t> ids, std::uint64_t start) {
    auto token_values = source.shared_f32_values(tokens.name);
    if (!token_values) return std::unexpected(token_values.error());
    auto position_values = source.shared_f32_values(positions.name);
    if (!position_values) return std::unexpected(position_values.error());
    for (float v : **token_values) {
        if (!std::isfinite(v)) return table_error(tokens.name, "token embedding contains non-finite values");
    }
    for (float v : **position_values) {
        if (!std::isfinite(v)) return table_error(positions.name, "position embedding contains non-finite values");
    }
    const std::uint64_t width = tokens.cols;
    std::vector<float> out(ids.size() * width, 0.0f);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::uint64_t p = 0;
        if (__builtin_add_overflow(start, i, &p)) return decoder_input_invalid("decoder absolute position overflows usize");
        if (p >= positions.rows) {
            return decoder_input_invalid(fmt::format("decoder absolute position {} exceeds position embedding size {}", p, positions.rows));
        }
        if (ids[i] >= tokens.rows) return decoder_input_invalid(fmt::format("token id {} exceeds decoder vocab size {}", ids[i], tokens.rows));
        for (std::uint64_t k = 0; k < width; ++k) {
            auto token = embedding_value_at(**token_values, tokens, ids[i], k);
            if (!token) return std::unexpected(token.error());
            auto position = embedding_value_at(**position_values, positions, p, k);
            if (!position) return std::unexpected(position.error());
            out[i * width + k] = *token + *position;
        }
    }
    return out;
}

std::optional<std::size_t> greedy_argmax_finite(std::span<const float> values) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) continue;
        if (!best || total_order_key(values[i]) > total_order_key(values[*best])) best = i;
    }
    return best;
}

std::expected<std::vector<float>, WhisperDecoderGraphError> reduce_cross_attention_output(std::span<const float> weights,
                                                                                          std::uint64_t frames,
                                                                                          std::uint64_t n_tokens,
                                                                                          std::uint64_t n_head) {
    if (frames == 0 || n_tokens == 0 || n_head == 0) return decoder_execution_failed("decoder cross-attention output has an empty dimension");
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(frames, n_tokens, &count) || __builtin_mul_overflow(count, n_head, &count)) {
        return decoder_execution_failed("decoder cross-attention output shape overflowed");
    }
    if (weights.size() != count) {
        return decoder_execution_failed(
            fmt::format("decoder cross-attention output length mismatch: got {}, expected {}", weights.size(), count));
    }
    std::vector<float> profile(frames, 0.0f);
    const float share = 1.0f / static_cast<float>(n_head);
    for (std::uint64_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (std::uint64_t h = 0; h < n_head; ++h) sum += weights[f + frames * (n_tokens - 1 + n_tokens * h)];
        profile[f] = sum * share;
        if (!std::isfinite(profile[f])) return decoder_execution_failed("decoder cross-attention output contains non-finite values");
    }
    float total = 0;
    for (float v : profile) total += v;
    if (std::isfinite(total) && total > 0) {
        for (float& v : profile) v /= total;
    }
    return profile;
}

void trace_decoder_graph_detail(const DecoderGraphDetail& d) {
    if (!env_var("VESTRAL_WHISPER_GGML_TRACE")) return;
    ggml_runtime::write_trace_line(fmt::format(
        "vestral_whisper_ggml_trace stage=decoder_graph event=detail status=ok token_label={} token_count={} upload_count={} "
        "upload_bytes={} cross_cache_misses={} graph_build_us={} upload_us={} compute_us={} total_us={}",
        d.token_label, d.token_count, d.upload_count, d.upload_bytes, d.cross_cache_misses, d.graph_build_us, d.upload_us,
        d.compute_us, d.total_us));
}

}  // namespace vestral::models::whisper
