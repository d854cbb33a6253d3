/*
 * Projects the encoder's rows through each decoder layer's cross-attention key and value weights
 * and writes the results into one sequence slot of the resident cache planes. The input is checked
 * first, then a single graph covers all layers and is run once. The planes' frame counts change
 * only after that run succeeds, whereas the self-attention token count is reset early.
 */
#include "models/cohere/cross_cache.h"

#include <fmt/format.h>

#include "execution/encoder_decoder_plan_error.h"
#include "ggml_runtime/graph_compute.h"
#include "models/cohere/decoder_layer_step.h"
#include "nn/decoder.h"
#include "nn/labelled.h"

namespace vestral::models::cohere {

using namespace ggml_runtime;
using DE = CohereDecoderGraphError;

// Each layer's key plane, then its value plane.
constexpr nn::CrossPlaneWriteLabels kPlaneLabels[2] = {
    {"decoder_cross_cache_k", "ggml_view_2d(dec_cross_k_cache_slot)", "ggml_cpy(dec_cross_k_cache)", "ggml_build_forward_expand(dec_cross_k_cache)"},
    {"decoder_cross_cache_v", "ggml_view_2d(dec_cross_v_cache_slot)", "ggml_cpy(dec_cross_v_cache)", "ggml_build_forward_expand(dec_cross_v_cache)"},
};

namespace {

std::unexpected<DE> invalid(std::string text) { return std::unexpected(DE::input_invalid(std::move(text))); }

// The encoder rows against the plan, the resident planes and the decoder's width.
std::expected<void, DE> check_encoder_rows(const CohereDecoderRuntime& rt, const CohereEncoderRows& rows) {
    const std::uint64_t frames = rows.rows, hidden = rows.width;
    // The plan's length must match exactly, while the resident planes may be longer: rows of 99
    // frames are refused by a plan for 100.
    if (rt.plan.cross.logical != frames) {
        using execution::EncoderDecoderPlanError;
        return invalid(EncoderDecoderPlanError{EncoderDecoderPlanError::Kind::LogicalShapeMismatch, "", execution::KvStateKind::CrossAttentionKv,
                                               execution::KvStateKind::CrossAttentionKv, {}, rt.plan.cross.logical, frames}
                           .to_string());
    }
    if (rt.cross_resident_capacity < frames) {
        return invalid(fmt::format("cohere logical cross shape {} exceeds resident capacity {}", frames, rt.cross_resident_capacity));
    }
    if (auto ok = check_cohere_cross_cache_shape(hidden, frames, rt.hparams, rt.arena.layers.size()); !ok) return ok;
    std::uint64_t count = 0;
    // A wrapped product could equal the real value count by chance, so overflow is refused before
    // the comparison. 100 frames of width 1024 need 102,400 values.
    if (__builtin_mul_overflow(frames, hidden, &count)) return std::unexpected(DE::shape_overflowed());
    if (rows.values.size() != count) return invalid(fmt::format("encoder rows length mismatch: got {}, expected {}", rows.values.size(), count));
    return {};
}

}  // namespace

std::expected<void, CohereDecoderGraphError> populate_cohere_cross_cache(CohereDecoderRuntime& rt, std::uint64_t slot,
                                                                        const CohereEncoderRows& rows) {
    if (slot >= rt.n_seq) return invalid(fmt::format("cohere cross-cache slot index {} out of range for n_seq {}", slot, rt.n_seq));
    // Reset before the rows are checked, so it stays zero if a later step fails; a bad slot index
    // leaves it untouched.
    rt.cached_self_tokens = 0;
    if (auto ok = check_encoder_rows(rt, rows); !ok) return ok;
    const std::uint64_t frames = rows.rows, hidden = rows.width;
    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(DE::execution_failed(started.error()));
    RunnerGraph& g = *started;
    nn::GraphBuilder b(g);
    // ggml lists the contiguous dim first, so the width precedes the frames, matching rows stored
    // one after another.
    ggml_tensor* input = nn::declare_input(b, GGML_TYPE_F32, {hidden, frames}, "cohere_encoder_rows", "ggml_new_tensor_2d(encoder_rows)", "ggml_set_input(encoder_rows)");
    if (!b) return cohere_graph_failure(b);
    // The shorter list sets the limit, as the loop indexes both with the same number.
    const std::size_t layers = std::min(rt.arena.layers.size(), rt.arena.cross.size());
    if (layers == 0) return invalid("decoder runtime has no layers");
    std::uint64_t row_bytes = 0, offset = 0;
    // Bytes of one f32 frame, four for each value.
    if (hidden >= (std::uint64_t{1} << 62) || __builtin_mul_overflow(hidden, std::uint64_t{4}, &row_bytes)) return std::unexpected(DE::shape_overflowed());
    ggml_tensor* last = nullptr;
    for (std::size_t l = 0; l < layers; ++l) {
        const CohereDecoderLayerTensors& w = rt.arena.layers[l];
        const CohereCrossKvCache& cache = rt.arena.cross[l];
        // A failed build is reported before the overflow.
        if (__builtin_mul_overflow(row_bytes, cache.resident_frames, &offset) || __builtin_mul_overflow(offset, slot, &offset)) {
            return b ? std::unexpected(DE::shape_overflowed()) : cohere_graph_failure(b);
        }
        nn::write_cross_plane(b, input, w.cross_k_weight, w.cross_k_bias, cache.key, hidden, frames, offset, kPlaneLabels[0]);
        // Shares the key plane's offset. After the loop `last` is the final layer's value write,
        // which serves as the graph's output.
        last = nn::write_cross_plane(b, input, w.cross_v_weight, w.cross_v_bias, cache.value, hidden, frames, offset, kPlaneLabels[1]);
    }
    b.set_output(last, "ggml_set_output(decoder_cross_cache)");
    b.upload_f32(input, rows.values, "cohere_encoder_rows", "ggml_set_f32_slice(encoder_rows)");
    // Covers every build step since the previous check, the layer loop and the upload included.
    if (!b) return cohere_graph_failure(b);
    // The output has as many values as the input, frames times width. They are not used here: the
    // run matters for its writes into the planes.
    auto computed = compute_graph_output(g, last, rows.values.size());
    if (!computed) return cohere_decoder_op_failed("ggml_compute(decoder_cross_cache)", computed.error());
    // Runs last so that a failed compute does not announce new frames. The count is kept per
    // layer, not per slot; the check against the plan's length keeps slots filled under one plan
    // in agreement.
    for (CohereCrossKvCache& cache : rt.arena.cross) cache.logical_frames = frames;
    return {};
}

}  // namespace vestral::models::cohere
