#include "models/sensevoice/encoder_graph.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "nn/norm.h"
#include "nn/sanm.h"
#include "nn/sinusoid.h"

namespace vestral::models::sensevoice {

using namespace ggml_runtime;
using EE = SenseVoiceEncoderError;

namespace {

constexpr float kNormEps = 1e-12f;

nn::SanmBlockWeights block_view(const SenseVoiceGraphLayer& l) {
    const auto& s = l.tensors;
    return {s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12]};
}

}  // namespace

std::expected<SenseVoiceLogits, SenseVoiceEncoderError> compute_sensevoice_encoder(SenseVoiceEncoderRuntime& rt,
                                                                                   const SenseVoiceEncoderInput& input,
                                                                                   SenseVoiceEncoderTaps* taps) {
    const SenseVoiceGeometry& geo = rt.geometry;
    auto fail = [](const char* label, GgmlCpuGraphError e) { return std::unexpected(EE::graph_build(label, std::move(e))); };
    auto shape = [](std::string message) { return std::unexpected(EE::shape(std::move(message))); };

    const std::uint64_t dim = geo.feature_dim, d = geo.d_model, frames = input.frames, prompts = input.prompt_ids.size();
    // A shorter list would leave the rest of the input with whatever the step buffer held.
    if (std::uint64_t expected = 0; __builtin_mul_overflow(dim, frames, &expected) || input.lfr.size() != expected) {
        return shape(fmt::format("lfr feature list holds {} values, expected {} x {}", input.lfr.size(), dim, frames));
    }
    // get_rows reads past the table for an id beyond it.
    for (std::int32_t id : input.prompt_ids) {
        if (id < 0 || static_cast<std::uint64_t>(id) >= rt.prompt_rows) {
            return shape(fmt::format("prompt id {} outside the {} prompt rows", id, rt.prompt_rows));
        }
    }
    const std::uint64_t total = prompts + frames;

    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(EE::graph_execution(started.error()));
    RunnerGraph& g = *started;

    auto lfr = runner_new_tensor_2d_f32(g, dim, frames, "sensevoice_lfr");
    if (!lfr) return fail("new_lfr", lfr.error());
    auto ids = runner_new_tensor_1d_i32(g, prompts, "sensevoice_prompt_ids");
    if (!ids) return fail("new_prompt_ids", ids.error());
    auto positions = runner_new_tensor_2d_f32(g, 1, total, "sensevoice_positions");
    if (!positions) return fail("new_positions", positions.error());
    if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return fail("set_lfr_input", ok.error());
    ggml_set_input(lfr->tensor);
    ggml_set_input(ids->tensor);
    ggml_set_input(positions->tensor);

    auto prompt = checked_get_rows(g, rt.prompt_embedding, ids->tensor);
    if (!prompt) return fail("prompt_get_rows", prompt.error());
    auto joined = checked_concat(g, prompt->tensor, lfr->tensor, 1);
    if (!joined) return fail("prompt_lfr_concat", joined.error());
    auto scaled = checked_scale(g, joined->tensor, std::sqrt(static_cast<float>(d)));
    if (!scaled) return fail("input_scale", scaled.error());
    auto encoding = nn::build_sinusoid_position_tensor(g, rt.inverse_timescales, positions->tensor, dim / 2, total,
                                                       nn::SinusoidLayout::Concatenated);
    if (!encoding) return fail("positional_outer_product", encoding.error());
    auto x0 = checked_add(g, scaled->tensor, encoding->tensor);
    if (!x0) return fail("positional_add", x0.error());
    ggml_tensor* x = x0->tensor;

    std::vector<ggml_tensor*> states;
    auto run_stack = [&](const std::vector<SenseVoiceGraphLayer>& stack) -> std::expected<void, EE> {
        for (const SenseVoiceGraphLayer& layer : stack) {
            const nn::SanmBlockConfig config{d, layer.input_width, geo.n_heads, geo.head_dim, total, geo.fsmn_kernel, kNormEps, rt.flash_attention};
            auto out = nn::sanm_block_graph(g, x, config, block_view(layer));
            if (!out) return std::unexpected(EE::graph_build(out.error().label, std::move(out.error().error)));
            x = out->tensor;
            states.push_back(x);
        }
        return {};
    };
    auto norm = [&](ggml_tensor* w, ggml_tensor* b, const char* label) -> std::expected<void, EE> {
        auto out = nn::layer_norm_graph(g, x, kNormEps, w, b, {"ggml_norm(layer_norm)", label, label});
        if (!out) return std::unexpected(EE::graph_build(out.error().label, std::move(out.error().error)));
        x = out->tensor;
        return {};
    };
    if (auto ok = run_stack(rt.encoder_layers); !ok) return std::unexpected(ok.error());
    if (auto ok = norm(rt.tail_norms[0], rt.tail_norms[1], "enc_after_norm"); !ok) return std::unexpected(ok.error());
    if (auto ok = run_stack(rt.tp_layers); !ok) return std::unexpected(ok.error());
    if (auto ok = norm(rt.tail_norms[2], rt.tail_norms[3], "tp_norm"); !ok) return std::unexpected(ok.error());

    auto head = checked_reshape_2d(g, rt.ctc_head_weight, d, geo.vocab_size);
    if (!head) return fail("ctc_head_reshape", head.error());
    auto product = checked_mul_mat(g, head->tensor, x, false);
    if (!product) return fail("ctc_head_matmul", product.error());
    auto logits = checked_add(g, product->tensor, rt.ctc_head_bias);
    if (!logits) return fail("ctc_head_bias", logits.error());
    if (auto ok = checked_set_output(g, logits->tensor); !ok) return fail("set_output_logits", ok.error());
    if (taps) {
        for (ggml_tensor* s : states) {
            if (auto ok = checked_set_output(g, s); !ok) return fail("set_output_tap", ok.error());
        }
    }

    std::vector<float> host_positions(total);
    for (std::uint64_t t = 0; t < total; ++t) host_positions[t] = static_cast<float>(t + 1);
    if (auto ok = upload_f32_input(g, lfr->tensor, input.lfr, "upload_lfr"); !ok) return fail("upload_lfr", ok.error());
    if (auto ok = upload_i32_input(g, ids->tensor, input.prompt_ids, "upload_prompt_ids"); !ok) return fail("upload_prompt_ids", ok.error());
    if (auto ok = upload_f32_input(g, positions->tensor, host_positions, "upload_positions"); !ok) return fail("upload_positions", ok.error());

    std::uint64_t count = 0;
    if (__builtin_mul_overflow(geo.vocab_size, total, &count)) return shape("logit count overflows");
    std::vector<OutputRequest> requests{{logits->tensor, count}};
    if (taps) {
        for (ggml_tensor* s : states) requests.push_back({s, d * total});
    }
    auto computed = compute_graph_outputs_f32(g, requests);
    if (!computed) return std::unexpected(EE::graph_execution(computed.error().to_string()));
    if (taps) taps->states.assign(std::make_move_iterator(computed->values.begin() + 1), std::make_move_iterator(computed->values.end()));
    return SenseVoiceLogits{std::move(computed->values[0]), total};
}

std::expected<PositionEncodedRows, std::string> sensevoice_position_encoding(std::span<const std::vector<float>> prompt_rows,
                                                                           std::span<const float> lfr, std::uint64_t feature_dim,
                                                                           std::uint64_t d_model) {
    if (feature_dim == 0 || lfr.size() % feature_dim != 0) {
        return std::unexpected(fmt::format("lfr feature length {} is not a multiple of feature dim {}", lfr.size(), feature_dim));
    }
    PositionEncodedRows out;
    out.width = feature_dim;
    out.rows = prompt_rows.size() + lfr.size() / feature_dim;
    out.values.reserve(out.rows * feature_dim);
    for (const std::vector<float>& row : prompt_rows) {
        if (row.size() != feature_dim) {
            return std::unexpected(fmt::format("prompt row has {} values, expected feature dim {}", row.size(), feature_dim));
        }
        out.values.insert(out.values.end(), row.begin(), row.end());
    }
    out.values.insert(out.values.end(), lfr.begin(), lfr.end());
    const float scale = std::sqrt(static_cast<float>(d_model));
    for (float& v : out.values) v *= scale;
    if (feature_dim < 4) return std::unexpected(fmt::format("feature dim {} too small for sinusoidal PE", feature_dim));
    const std::uint64_t half = feature_dim / 2;
    const double increment = std::log(10000.0) / static_cast<double>(half - 1);
    for (std::uint64_t r = 0; r < out.rows; ++r) {
        float* row = out.values.data() + r * feature_dim;
        for (std::uint64_t i = 0; i < half; ++i) {
            const double angle = std::exp(-increment * static_cast<double>(i)) * static_cast<double>(r + 1);
            row[i] += static_cast<float>(std::sin(angle));
            row[half + i] += static_cast<float>(std::cos(angle));
        }
    }
    return out;
}

}  // namespace vestral::models::sensevoice
