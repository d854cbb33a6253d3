#pragma once
// The Dolphin E-Branchformer encoder: its weights in a static arena of the runtime's runner with
// the relative-position table (computed for multilingual packs, the pack's absolute table
// otherwise), and the one-pass graph over an utterance's normalised feature frames.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ggml_runtime/cpu_graph.h"
#include "models/dolphin/runtime/weights.h"
#include "registry/model_errors.h"

namespace vestral::models::dolphin {

using registry::DolphinEncoderError;

struct DolphinEncoderGeometry {
    std::uint64_t d_model, n_heads, head_dim, ffn_dim, cgmlp_units, cgmlp_kernel, merge_kernel, n_layers, feature_dim, max_ctx;
    float layer_norm_eps = 1e-5f;
    bool multilingual = false;
};

struct DolphinEncoderBlock {
    ggml_tensor* t[41];  // in the pack's block order, from norm_ff_macaron.weight to norm_final.bias
};

struct DolphinEncoderWeights {
    DolphinEncoderGeometry geometry;
    std::optional<ggml_runtime::StaticTensorArena> arena;
    std::vector<DolphinEncoderBlock> blocks;
    ggml_tensor *conv0_w, *conv0_b, *conv2_w, *conv2_b, *out_w, *out_b, *after_norm_w, *after_norm_b;
    ggml_tensor* positions;  // (D, 2C - 1) relative rows, or (D, C) absolute rows
    std::uint64_t capacity;  // C: the longest subsampled utterance the table serves
};

// `context` is the capacity a multilingual table is computed for; a dialect pack's table is its own.
std::expected<DolphinEncoderWeights, DolphinEncoderError> build_dolphin_encoder_weights(ggml_runtime::GgmlGraphRunner& runner,
                                                                                      const DolphinEncoderGeometry& geometry,
                                                                                      const DolphinRuntimeWeights& weights, std::uint64_t context);

// Row r of the table is relative position (C - 1) - r; interleaved sines and cosines.
std::vector<float> dolphin_relative_position_table(std::uint64_t d_model, std::uint64_t capacity);

struct DolphinEncoderOutput {
    std::vector<float> rows;  // frames × d_model, frame-major
    std::uint64_t frames = 0;
    std::uint64_t d_model = 0;
};

// The frame-count rule of the two-stage convolutional subsampling (kernel 3, stride 2, no padding):
// t frames become (t - 3) div 2 + 1 per stage.
std::expected<std::uint64_t, std::string> subsampled_frame_count(std::uint64_t feature_frames);
std::uint64_t conv2d_subsampling_min_frames();
// True when the utterance's encoder frames fit the resident relative-position table, and also when
// the rule refuses the count (the one-pass encoder then reports that failure).
bool fits_resident_position_table(std::uint64_t resident_position_capacity, std::uint64_t feature_frames);

// `taps`, when given, gets the subsampler's output and each block's (frames × d_model each).
std::expected<DolphinEncoderOutput, DolphinEncoderError> build_dolphin_encoder_graph(ggml_runtime::GgmlGraphRunner& runner,
                                                                                   const DolphinEncoderWeights& encoder,
                                                                                   std::span<const float> features, std::uint64_t n_frames,
                                                                                   std::vector<std::vector<float>>* taps = nullptr);

}  // namespace vestral::models::dolphin
