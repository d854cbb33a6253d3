#include "models/moonshine/encoder.h"

#include <fmt/format.h>

#include <numeric>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/conv.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "models/moonshine/blocks.h"
#include "nn/attention.h"

namespace vestral::models::moonshine {

using namespace ggml_runtime;
using nn::at;

namespace {

using S = MoonshineGraphError::Stage;

Labelled<TensorHandle> transposed(RunnerGraph& g, ggml_tensor* x, const char* permute, const char* cont, const char* reshape) {
    VESTRAL_NN_STEP(p, at(permute, checked_permute(g, x, 1, 0, 2, 3)));
    VESTRAL_NN_STEP(c, at(cont, checked_cont(g, p->tensor)));
    return at(reshape, checked_reshape_2d(g, c->tensor, static_cast<std::uint64_t>(c->tensor->ne[0]), static_cast<std::uint64_t>(c->tensor->ne[1])));
}

// [L, C] + bias over C, then exact GELU.
Labelled<TensorHandle> biased_gelu(RunnerGraph& g, ggml_tensor* x, ggml_tensor* bias, const char* gelu) {
    VESTRAL_NN_STEP(b, at("ggml_reshape_2d(conv_bias)", checked_reshape_2d(g, bias, 1, static_cast<std::uint64_t>(ggml_nelements(bias)))));
    VESTRAL_NN_STEP(sum, at("ggml_add(conv_bias)", checked_add(g, x, b->tensor)));
    return at(gelu, checked_gelu_erf(g, sum->tensor));
}

Labelled<TensorHandle> stem(RunnerGraph& g, const MoonshineRuntime& rt, ggml_tensor* wave) {
    VESTRAL_NN_STEP(c1, at("conv1", checked_conv_1d(g, rt.conv1, wave, 64, 0, 1)));
    VESTRAL_NN_STEP(t1, at("conv1_tanh", checked_tanh(g, c1->tensor)));
    VESTRAL_NN_STEP(cm, transposed(g, t1->tensor, "ggml_permute(gn_channel_major)", "ggml_cont(gn_channel_major)", "ggml_reshape_2d(gn_channel_major)"));
    VESTRAL_NN_STEP(normed, at("ggml_norm(groupnorm)", checked_norm(g, cm->tensor, 1e-5f)));
    VESTRAL_NN_STEP(scaled, at("ggml_mul(groupnorm_w)", checked_mul(g, normed->tensor, rt.gn_w)));
    VESTRAL_NN_STEP(shifted, at("ggml_add(groupnorm_b)", checked_add(g, scaled->tensor, rt.gn_b)));
    VESTRAL_NN_STEP(tm, transposed(g, shifted->tensor, "ggml_permute(gn_time_major)", "ggml_cont(gn_time_major)", "ggml_reshape_2d(gn_time_major)"));
    VESTRAL_NN_STEP(c2, at("conv2", checked_conv_1d(g, rt.conv2, tm->tensor, 3, 0, 1)));
    VESTRAL_NN_STEP(g2, biased_gelu(g, c2->tensor, rt.conv2_b, "conv2_gelu"));
    VESTRAL_NN_STEP(c3, at("conv3", checked_conv_1d(g, rt.conv3, g2->tensor, 2, 0, 1)));
    VESTRAL_NN_STEP(g3, biased_gelu(g, c3->tensor, rt.conv3_b, "conv3_gelu"));
    return transposed(g, g3->tensor, "ggml_permute(seq_channel_major)", "ggml_cont(seq_channel_major)", "ggml_reshape_2d(seq_channel_major)");
}

Labelled<TensorHandle> encoder_layer(RunnerGraph& g, const MoonshineGeometry& geo, const MoonshineEncoderLayer& l, ggml_tensor* x,
                                     ggml_tensor* positions, std::uint64_t t) {
    VESTRAL_NN_STEP(h, weighted_layer_norm(g, x, l.attn_norm, "enc_attn_norm"));
    VESTRAL_NN_STEP(q, project_with_lora(g, l.q, l.q_lora, h->tensor, "enc_q"));
    VESTRAL_NN_STEP(k, project_with_lora(g, l.k, l.k_lora, h->tensor, "enc_k"));
    VESTRAL_NN_STEP(v, project_with_lora(g, l.v, l.v_lora, h->tensor, "enc_v"));
    // Fused attention where the backend takes the head width: the explicit path writes and reads every
    // head's score matrix (frames squared) three times, which on long audio costs more than the products.
    // The CPU kernel reads the heads' rows where the projections left them.
    const bool flash = nn::use_flash_path(g, true, geo.head_dim);
    const bool views = flash && g.backend_kind == GraphBackendKind::Cpu;
    VESTRAL_NN_STEP(qh, views ? rope_head_view(g, q->tensor, positions, geo, t, "enc_q_rope") : rope_heads(g, q->tensor, positions, geo, t, "enc_q_rope"));
    VESTRAL_NN_STEP(kh, views ? rope_head_view(g, k->tensor, positions, geo, t, "enc_k_rope") : rope_heads(g, k->tensor, positions, geo, t, "enc_k_rope"));
    VESTRAL_NN_STEP(vh, views ? split_head_view(g, v->tensor, geo.head_dim, geo.n_heads, t, "enc_v_attn")
                              : split_heads(g, v->tensor, geo.head_dim, geo.n_heads, t, "enc_v_attn"));
    VESTRAL_NN_STEP(a, moonshine_head_attention(g, qh->tensor, kh->tensor, vh->tensor, nullptr, geo.head_dim, geo.d_model, t));
    VESTRAL_NN_STEP(o, project_with_lora(g, l.o, l.o_lora, a->tensor, "enc_o"));
    VESTRAL_NN_STEP(x1, at("enc_attn_residual", checked_add(g, x, o->tensor)));
    VESTRAL_NN_STEP(f, weighted_layer_norm(g, x1->tensor, l.ffn_norm, "enc_ffn_norm"));
    VESTRAL_NN_STEP(up, project_with_lora(g, l.ffn_up, l.ffn_up_lora, f->tensor, "enc_ffn_up"));
    VESTRAL_NN_STEP(up_b, at("enc_ffn_up_bias", checked_add(g, up->tensor, l.ffn_up_b)));
    VESTRAL_NN_STEP(act, at("enc_ffn_gelu", checked_gelu_erf(g, up_b->tensor)));
    VESTRAL_NN_STEP(down, project_with_lora(g, l.ffn_down, l.ffn_down_lora, act->tensor, "enc_ffn_down"));
    VESTRAL_NN_STEP(down_b, at("enc_ffn_down_bias", checked_add(g, down->tensor, l.ffn_down_b)));
    return at("enc_ffn_residual", checked_add(g, x1->tensor, down_b->tensor));
}

}  // namespace

std::expected<MoonshineEncoderOutput, MoonshineGraphError> run_moonshine_encoder(MoonshineRuntime& rt, std::span<const float> samples,
                                                                                std::vector<std::vector<float>>* states) {
    const MoonshineGeometry& geo = rt.geometry;
    const auto frames = moonshine_encoder_frame_count(samples.size());
    if (!frames) return std::unexpected(MoonshineGraphError::invalid(S::Encoder, fmt::format("audio too short: {} samples produce 0 encoder frames", samples.size())));
    const std::uint64_t t = *frames, d = geo.d_model;
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(t, d, &count)) return std::unexpected(MoonshineGraphError::overflow(S::Encoder));
    auto fail = [](const LabelledGraphError& e) { return std::unexpected(MoonshineGraphError::construction(S::Encoder, e.label, e.error)); };

    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(MoonshineGraphError::execution(S::Encoder, started.error()));
    RunnerGraph& g = *started;
    auto wave = runner_new_tensor_2d_f32(g, samples.size(), 1, "moonshine_wave");
    if (!wave) return fail({"ggml_new_tensor_2d(wave)", wave.error()});
    auto positions = runner_new_tensor_1d_i32(g, t, "enc_positions");
    if (!positions) return fail({"ggml_new_tensor_1d(enc_pos)", positions.error()});
    if (auto ok = entry_checks(g, "ggml_set_input"); !ok) return fail({"ggml_set_input(wave)", ok.error()});
    ggml_set_input(wave->tensor);
    ggml_set_input(positions->tensor);

    auto x = stem(g, rt, wave->tensor);
    if (!x) return fail(x.error());
    std::vector<OutputRequest> requests;
    std::vector<ggml_tensor*> tapped{x->tensor};
    ggml_tensor* state = x->tensor;
    for (const MoonshineEncoderLayer& layer : rt.encoder) {
        auto next = encoder_layer(g, geo, layer, state, positions->tensor, t);
        if (!next) return fail(next.error());
        state = next->tensor;
        tapped.push_back(state);
    }
    auto out = weighted_layer_norm(g, state, rt.enc_out_norm, "enc_out_norm");
    if (!out) return fail(out.error());
    requests.push_back({out->tensor, count});
    if (states) {
        for (ggml_tensor* s : tapped) requests.push_back({s, count});
    }
    for (const OutputRequest& r : requests) {
        if (auto ok = checked_set_output(g, r.tensor); !ok) return fail({"ggml_set_output(enc)", ok.error()});
    }
    if (auto ok = upload_f32_input(g, wave->tensor, samples, "moonshine_wave"); !ok) return fail({"ggml_set_f32_slice(wave)", ok.error()});
    std::vector<std::int32_t> pos(t);
    std::iota(pos.begin(), pos.end(), 0);
    if (auto ok = upload_i32_input(g, positions->tensor, pos, "enc_positions"); !ok) return fail({"ggml_set_i32_slice(enc_pos)", ok.error()});
    auto computed = compute_graph_outputs_f32(g, requests);
    if (!computed) return std::unexpected(MoonshineGraphError::execution(S::Encoder, computed.error().to_string()));
    if (states) states->assign(std::make_move_iterator(computed->values.begin() + 1), std::make_move_iterator(computed->values.end()));
    return MoonshineEncoderOutput{std::move(computed->values[0]), t, d};
}

}  // namespace vestral::models::moonshine
