/*
 * Turns a waveform into CTC logits in two stages. The feature extractor runs first, in graphs of
 * its own, and hands its output back in host memory; a second graph then uploads it and runs the
 * projection, the positional embedding, the transformer layers and the head. The outputs are read
 * back by position, so the order in which they are queued and the order in which they are unpacked
 * must change together.
 */
#include "models/wav2vec2_ctc/encoder/encoder_graph.h"

#include "ggml_runtime/graph_builder.h"
#include "models/wav2vec2_ctc/encoder/feature_extractor.h"
#include "models/wav2vec2_ctc/encoder/graph_run.h"
#include "nn/linear.h"
#include "nn/norm.h"
#include "nn/wav2vec2.h"

namespace vestral::models::wav2vec2_ctc {

using namespace ggml_runtime;

std::expected<Wav2Vec2Logits, Wav2Vec2CtcEncoderError> compute_wav2vec2_ctc_logits(Wav2Vec2CtcRuntime& rt, std::span<const float> samples,
                                                                                   Wav2Vec2EncoderTaps* taps) {
    const Wav2Vec2CtcRuntimeConfig& c = rt.config;
    const std::uint64_t t = wav2vec2_frame_count(samples.size());
    // The feature extractor needs at least one frame, so an input that yields none ends here,
    // before a graph is opened.
    if (t == 0) return std::unexpected(Wav2Vec2CtcEncoderError::shape("feature extractor produced zero frames"));
    std::uint64_t count = 0;
    // The product sizes the read-back buffer of the logits, so it is checked before any graph
    // work.
    if (__builtin_mul_overflow(t, c.vocab_size, &count)) return std::unexpected(Wav2Vec2CtcEncoderError::shape("logits overflow"));
    auto features = compute_wav2vec2_features(rt, samples, t);
    if (!features) return std::unexpected(std::move(features.error()));

    auto computed = run_encoder_graph(rt, [&](GraphBuilder& b) {
        GraphIo io;
        ggml_tensor* input = upload_input(b, io, {kExtractorChannels, t}, *features, "w2v2_features", "new_features", "set_input_features", "upload_features");
        ggml_tensor* normed = nn::layer_norm(b, input, kEncoderNormEpsilon, rt.fp_norm_w, rt.fp_norm_b, {"fp_norm", "fp_norm_scale", "fp_norm_bias"});
        ggml_tensor* projected = nn::linear(b, normed, {rt.fp_proj_w, rt.fp_proj_b, false, "fp_proj", "fp_proj_bias"});
        const nn::Wav2Vec2PositionalDims pos_dims{c.hidden_size, c.num_conv_pos_embedding_groups, c.num_conv_pos_embeddings, t, kEncoderNormEpsilon};
        ggml_tensor* state = b.add(projected, nn::wav2vec2_positional_embedding(b, projected, rt.positional, pos_dims), "pos_add");

        const nn::Wav2Vec2LayerDims dims{c.hidden_size, c.n_heads, c.head_dim, t, kEncoderNormEpsilon};
        auto encoder_norm = [&](ggml_tensor* in) {
            return nn::layer_norm(b, in, kEncoderNormEpsilon, rt.enc_norm_w, rt.enc_norm_b, {"enc_norm", "enc_norm_scale", "enc_norm_bias"});
        };
        // The encoder norm is applied once in either order: before the first layer when the layers
        // are post-norm, after the last one when they are pre-norm.
        if (!c.do_stable_layer_norm) state = encoder_norm(state);
        std::vector<ggml_tensor*> layer_outputs;
        for (const nn::Wav2Vec2LayerWeights& layer : rt.layers) {
            state = c.do_stable_layer_norm ? nn::wav2vec2_pre_norm_layer(b, state, layer, dims) : nn::wav2vec2_post_norm_layer(b, state, layer, dims);
            layer_outputs.push_back(state);
        }
        if (c.do_stable_layer_norm) state = encoder_norm(state);
        ggml_tensor* logits = nn::linear(b, state, {rt.head_w, rt.head_b, false, "ctc_head", "ctc_head_bias"});

        // Index 0 is the logits with or without taps; with taps, 1 is the projection and 2 onward
        // the layers, so 12 layers give 14 outputs.
        io.outputs.push_back({logits, count});
        if (taps) {
            io.outputs.push_back({projected, t * c.hidden_size});
            for (ggml_tensor* layer : layer_outputs) io.outputs.push_back({layer, t * c.hidden_size});
        }
        return io;
    });
    if (!computed) return std::unexpected(std::move(computed.error()));
    if (taps) {
        // The features can be moved out only now, because the graph's upload read from them during
        // the run above.
        taps->extractor = std::move(*features);
        taps->projection = std::move((*computed)[1]);
        taps->layers.assign(std::make_move_iterator(computed->begin() + 2), std::make_move_iterator(computed->end()));
    }
    return Wav2Vec2Logits{std::move((*computed)[0]), t};
}

}  // namespace vestral::models::wav2vec2_ctc
