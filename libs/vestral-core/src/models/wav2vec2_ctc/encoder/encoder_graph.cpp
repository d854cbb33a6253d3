#include "models/wav2vec2_ctc/encoder/encoder_graph.h"

#include <fmt/format.h>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/conv.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/rows_norm.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "models/wav2vec2_ctc/encoder/feature_extractor.h"
#include "models/wav2vec2_ctc/encoder/graph_run.h"
#include "nn/linear.h"
#include "nn/norm.h"

namespace vestral::models::wav2vec2_ctc {

using namespace ggml_runtime;
using nn::at;
using nn::Labelled;
using nn::TensorHandle;

namespace {

using EK = Wav2Vec2CtcEncoderError::Kind;

struct PositionalLabels {
    const char *transpose_in, *cont_in, *conv, *transpose_out, *cont_out, *bias;
};

// p [H, T] through one grouped convolution with its bias: [H, T or T + 1].
Labelled<TensorHandle> positional_conv(RunnerGraph& g, const Wav2Vec2CtcRuntime& rt, const PositionalConvHandles& h, ggml_tensor* p,
                                       std::uint64_t frames, const PositionalLabels& labels) {
    const Wav2Vec2CtcRuntimeConfig& c = rt.config;
    const std::uint64_t per = c.hidden_size / c.num_conv_pos_embedding_groups;
    VESTRAL_NN_STEP(tm, transposed(g, p, labels.transpose_in, labels.cont_in));
    const nn::GroupedConv1dSpec spec{c.num_conv_pos_embedding_groups, frames, per, per, 1, c.num_conv_pos_embeddings / 2, 1};
    VESTRAL_NN_STEP(conv, nn::wav2vec2_grouped_conv1d(g, h.group_kernels, tm->tensor, spec, labels.conv));
    VESTRAL_NN_STEP(cm, transposed(g, conv->tensor, labels.transpose_out, labels.cont_out));
    return at(labels.bias, checked_add(g, cm->tensor, h.bias));
}

// The first T frames of [H, T + 1].
Labelled<TensorHandle> cropped(RunnerGraph& g, ggml_tensor* x, std::uint64_t frames, const char* view, const char* cont) {
    VESTRAL_NN_STEP(kept, at(view, checked_view_2d(g, x, static_cast<std::uint64_t>(x->ne[0]), frames, x->nb[1], 0)));
    return at(cont, checked_cont(g, kept->tensor));
}

Labelled<TensorHandle> positional(RunnerGraph& g, const Wav2Vec2CtcRuntime& rt, ggml_tensor* p, std::uint64_t frames) {
    const bool even = rt.config.num_conv_pos_embeddings % 2 == 0;
    if (rt.positional.size() == 1) {
        VESTRAL_NN_STEP(y, positional_conv(g, rt, rt.positional[0], p, frames,
                                           {"posconv_transpose_in", "posconv_cont_in", "posconv", "posconv_transpose_out", "posconv_cont_out", "posconv_bias"}));
        VESTRAL_NN_STEP(kept, cropped(g, y->tensor, frames, "posconv_crop", "posconv_crop_cont"));
        return at("posconv_gelu", checked_gelu_erf(g, kept->tensor));
    }
    // The published data2vec-audio layer: conv, the same crop for an even width, a norm without
    // affine parameters, GELU.
    ggml_tensor* y = p;
    for (const PositionalConvHandles& h : rt.positional) {
        VESTRAL_NN_STEP(conv, positional_conv(g, rt, h, y, frames,
                                              {"d2v_posconv_transpose_in", "d2v_posconv_cont_in", "d2v_posconv", "d2v_posconv_transpose_out",
                                               "d2v_posconv_cont_out", "d2v_posconv_bias"}));
        ggml_tensor* z = conv->tensor;
        if (even) {
            VESTRAL_NN_STEP(kept, cropped(g, z, frames, "d2v_posconv_crop", "d2v_posconv_crop_cont"));
            z = kept->tensor;
        }
        VESTRAL_NN_STEP(normed, at("d2v_posconv_norm", checked_norm(g, z, kEncoderNormEpsilon)));
        VESTRAL_NN_STEP(act, at("d2v_posconv_gelu", checked_gelu_erf(g, normed->tensor)));
        y = act->tensor;
    }
    return TensorHandle{y};
}

}  // namespace

std::expected<Wav2Vec2Logits, Wav2Vec2CtcEncoderError> compute_wav2vec2_ctc_logits(Wav2Vec2CtcRuntime& rt, std::span<const float> samples,
                                                                                   Wav2Vec2EncoderTaps* taps) {
    const Wav2Vec2CtcRuntimeConfig& c = rt.config;
    const std::uint64_t t = wav2vec2_frame_count(samples.size());
    if (t == 0) return std::unexpected(Wav2Vec2CtcEncoderError{EK::Shape, {}, "feature extractor produced zero frames"});
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(t, c.vocab_size, &count)) return std::unexpected(Wav2Vec2CtcEncoderError{EK::Shape, {}, "logits overflow"});
    auto features = compute_wav2vec2_features(rt, samples, t);
    if (!features) return std::unexpected(std::move(features.error()));
    auto fail = [](const LabelledGraphError& e) { return std::unexpected(encoder_graph_failure(e)); };

    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(Wav2Vec2CtcEncoderError{EK::Execution, {}, started.error()});
    RunnerGraph& g = *started;
    auto input = new_graph_input(g, kExtractorChannels, t, "w2v2_features", {"new_features", "set_input_features", "upload_features"});
    if (!input) return fail(input.error());
    auto normed = nn::layer_norm_graph(g, input->tensor, kEncoderNormEpsilon, rt.fp_norm_w, rt.fp_norm_b, {"fp_norm", "fp_norm_scale", "fp_norm_bias"});
    if (!normed) return fail(normed.error());
    auto projected = nn::linear_with_bias(g, normed->tensor, rt.fp_proj_w, rt.fp_proj_b, "fp_proj");
    if (!projected) return fail(projected.error());
    auto pos = positional(g, rt, projected->tensor, t);
    if (!pos) return fail(pos.error());
    auto x = at("pos_add", checked_add(g, projected->tensor, pos->tensor));
    if (!x) return fail(x.error());

    const nn::Wav2Vec2LayerDims dims{c.hidden_size, c.n_heads, c.head_dim, t, kEncoderNormEpsilon};
    auto encoder_norm = [&](ggml_tensor* in) {
        return nn::layer_norm_graph(g, in, kEncoderNormEpsilon, rt.enc_norm_w, rt.enc_norm_b, {"enc_norm", "enc_norm_scale", "enc_norm_bias"});
    };
    ggml_tensor* state = x->tensor;
    if (!c.do_stable_layer_norm) {
        auto n = encoder_norm(state);
        if (!n) return fail(n.error());
        state = n->tensor;
    }
    std::vector<ggml_tensor*> layer_outputs;
    for (const nn::Wav2Vec2LayerWeights& layer : rt.layers) {
        auto next = c.do_stable_layer_norm ? nn::wav2vec2_pre_norm_layer(g, state, layer, dims) : nn::wav2vec2_post_norm_layer(g, state, layer, dims);
        if (!next) return fail(next.error());
        state = next->tensor;
        layer_outputs.push_back(state);
    }
    if (c.do_stable_layer_norm) {
        auto n = encoder_norm(state);
        if (!n) return fail(n.error());
        state = n->tensor;
    }
    auto logits = nn::linear_with_bias(g, state, rt.head_w, rt.head_b, "ctc_head");
    if (!logits) return fail(logits.error());

    std::vector<OutputRequest> requests{{logits->tensor, count}};
    if (taps) {
        requests.push_back({projected->tensor, t * c.hidden_size});
        for (ggml_tensor* layer : layer_outputs) requests.push_back({layer, t * c.hidden_size});
    }
    const GraphInput uploaded{input->tensor, *features, "w2v2_features", "upload_features"};
    auto computed = compute_encoder_graph(g, requests, std::span(&uploaded, 1));
    if (!computed) return std::unexpected(std::move(computed.error()));
    if (taps) {
        taps->extractor = std::move(*features);
        taps->projection = std::move((*computed)[1]);
        taps->layers.assign(std::make_move_iterator(computed->begin() + 2), std::make_move_iterator(computed->end()));
    }
    return Wav2Vec2Logits{std::move((*computed)[0]), t};
}

}  // namespace vestral::models::wav2vec2_ctc
