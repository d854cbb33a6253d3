#include "models/wav2vec2_ctc/encoder/encoder_graph.h"

#include <fmt/format.h>

#include "ggml_runtime/graph_builder.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "nn/linear.h"
#include "nn/norm.h"
#include "nn/wav2vec2.h"

namespace vestral::models::wav2vec2_ctc {

using namespace ggml_runtime;

namespace {

using EK = Wav2Vec2CtcEncoderError::Kind;
constexpr float kNormEpsilon = 1e-5f;

}  // namespace

std::expected<Wav2Vec2Logits, Wav2Vec2CtcEncoderError> compute_wav2vec2_ctc_logits(Wav2Vec2CtcRuntime& rt, std::span<const float> samples,
                                                                                   Wav2Vec2EncoderTaps* taps) {
    const Wav2Vec2CtcRuntimeConfig& c = rt.config;
    const std::uint64_t t = wav2vec2_frame_count(samples.size());
    if (t == 0) return std::unexpected(Wav2Vec2CtcEncoderError{EK::Shape, {}, "feature extractor produced zero frames"});
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(t, c.vocab_size, &count)) return std::unexpected(Wav2Vec2CtcEncoderError{EK::Shape, {}, "logits overflow"});
    auto fail = [](const LabelledGraphError& e) { return std::unexpected(Wav2Vec2CtcEncoderError{EK::Graph, e.label, e.error.to_string()}); };

    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(Wav2Vec2CtcEncoderError{EK::Execution, {}, started.error()});
    RunnerGraph& g = *started;
    GraphBuilder b(g);
    ggml_tensor* wave = b.new_tensor(GGML_TYPE_F32, {samples.size(), 1}, "w2v2_pcm", "new_pcm");
    b.set_input({wave}, "set_input_pcm");

    const auto norm = c.feat_extract_norm == FeatureExtractorNorm::Group ? nn::Wav2Vec2ExtractorNorm::Group : nn::Wav2Vec2ExtractorNorm::Layer;
    ggml_tensor* features = nn::wav2vec2_feature_extractor(b, wave, rt.extractor, kExtractorStrides, norm, kNormEpsilon);
    ggml_tensor* normed = nn::layer_norm(b, features, kNormEpsilon, rt.fp_norm_w, rt.fp_norm_b, {"fp_norm", "fp_norm_scale", "fp_norm_bias"});
    ggml_tensor* projected = nn::linear(b, normed, rt.fp_proj_w, rt.fp_proj_b, "fp_proj");
    const nn::Wav2Vec2PositionalDims pos_dims{c.hidden_size, c.num_conv_pos_embedding_groups, c.num_conv_pos_embeddings, t, kNormEpsilon};
    ggml_tensor* state = b.add(projected, nn::wav2vec2_positional_embedding(b, projected, rt.positional, pos_dims), "pos_add");

    const nn::Wav2Vec2LayerDims dims{c.hidden_size, c.n_heads, c.head_dim, t, kNormEpsilon};
    auto encoder_norm = [&](ggml_tensor* in) {
        return nn::layer_norm(b, in, kNormEpsilon, rt.enc_norm_w, rt.enc_norm_b, {"enc_norm", "enc_norm_scale", "enc_norm_bias"});
    };
    if (!c.do_stable_layer_norm) state = encoder_norm(state);
    std::vector<ggml_tensor*> layer_outputs;
    for (const nn::Wav2Vec2LayerWeights& layer : rt.layers) {
        state = c.do_stable_layer_norm ? nn::wav2vec2_pre_norm_layer(b, state, layer, dims) : nn::wav2vec2_post_norm_layer(b, state, layer, dims);
        layer_outputs.push_back(state);
    }
    if (c.do_stable_layer_norm) state = encoder_norm(state);
    ggml_tensor* logits = nn::linear(b, state, rt.head_w, rt.head_b, "ctc_head");

    std::vector<OutputRequest> requests{{logits, count}};
    if (taps) {
        requests.push_back({features, t * kExtractorChannels});
        requests.push_back({projected, t * c.hidden_size});
        for (ggml_tensor* layer : layer_outputs) requests.push_back({layer, t * c.hidden_size});
    }
    for (const OutputRequest& r : requests) b.set_output(r.tensor, "set_output");
    if (auto ok = b.status(); !ok) return fail(ok.error());
    if (auto ok = upload_f32_input(g, wave, samples, "w2v2_pcm"); !ok) return fail({"upload_pcm", ok.error()});
    auto computed = compute_graph_outputs_f32(g, requests);
    if (!computed) return std::unexpected(Wav2Vec2CtcEncoderError{EK::Execution, {}, computed.error().to_string()});
    if (taps) {
        taps->extractor = std::move(computed->values[1]);
        taps->projection = std::move(computed->values[2]);
        taps->layers.assign(std::make_move_iterator(computed->values.begin() + 3), std::make_move_iterator(computed->values.end()));
    }
    return Wav2Vec2Logits{std::move(computed->values[0]), t};
}

}  // namespace vestral::models::wav2vec2_ctc
