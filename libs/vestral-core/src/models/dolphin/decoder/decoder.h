#pragma once
// The Dolphin attention decoder, used only to rescore the CTC n-best: its weights in a static arena
// of the runtime's runner, and one teacher-forced graph over every hypothesis (prompt then tokens,
// each with its own causal mask) whose logits are scored on the host.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ggml_runtime/cpu_graph.h"
#include "models/dolphin/decoder/joint_decode_records.h"
#include "models/dolphin/decoder/prefix_beam.h"
#include "models/dolphin/runtime/weights.h"

namespace vestral::models::dolphin {

struct DolphinDecoderGeometry {
    std::uint64_t d_model, n_heads, head_dim, ffn_dim, n_layers, vocab_size, max_ctx;
    float layer_norm_eps = 1e-5f;
};

struct DolphinDecoderLayer {
    ggml_tensor* t[26];  // norm1, self q/k/v/out, norm2, src q/k/v/out, norm3, w_1, w_2: weight then bias each
};

struct DolphinDecoderWeights {
    DolphinDecoderGeometry geometry;
    std::optional<ggml_runtime::StaticTensorArena> arena;
    std::vector<DolphinDecoderLayer> layers;
    ggml_tensor *embed, *positions, *after_norm_w, *after_norm_b, *output_w, *output_b;
    bool f32_precision = false;
};

// f32 accumulation only on Vulkan, for an output layer stored as F16 or Q4_K.
bool dolphin_decoder_f32_precision(bool vulkan, std::optional<std::int32_t> output_layer_native_type);

std::expected<DolphinDecoderWeights, DolphinDecoderError> build_dolphin_decoder_weights(ggml_runtime::GgmlGraphRunner& runner,
                                                                                      const DolphinDecoderGeometry& geometry,
                                                                                      const DolphinRuntimeWeights& weights, bool f32_precision);

// Scores every hypothesis (token log-probabilities and the end token's, no length normalisation),
// combined = ctc_weight·ctc + attention, returned best first.
std::expected<std::vector<RescoredHypothesis>, DolphinJointDecodeError> build_dolphin_decoder_graph(
    ggml_runtime::GgmlGraphRunner& runner, const DolphinDecoderWeights& decoder, std::span<const float> encoder_out, std::uint64_t frames,
    const DolphinJointDecodeOptions& options, const std::vector<CtcHypothesis>& hypotheses, const std::function<bool()>& is_canceled,
    const DolphinProgress* progress);

// ln softmax(row)[c] with the maximum taken over numbers only and the sum in f64.
float dolphin_row_log_probability(std::span<const float> row, std::uint32_t c);

}  // namespace vestral::models::dolphin
