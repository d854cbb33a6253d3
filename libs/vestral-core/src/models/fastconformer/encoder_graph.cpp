/*
 * Runs one request through the encoder and returns its head output. The feature shape is checked
 * first, then the inputs are declared and the whole network is described as a graph on the
 * runtime's shared runner. Values move only in read_back_outputs, which takes the two uploads and
 * hands back one vector per requested output. Output sizes are worked out from the frame count
 * before the graph is built, so each step relies on the checks above it.
 */
#include "models/fastconformer/encoder_graph.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "ggml_runtime/runner_memory.h"
#include "nn/conformer.h"
#include "nn/conv_stem.h"
#include "nn/graph_run.h"
#include "nn/sinusoid.h"

namespace vestral::models::fastconformer {

using namespace ggml_runtime;
using EE = FastConformerEncoderError;

namespace {

// The subsampling's stages 0, 2, 3, 5 and 6: a full convolution, then two depthwise-pointwise pairs;
// the first of each halves time and frequency.
constexpr Conv2dParams kHalve{.s0 = 2, .s1 = 2, .p0 = 1, .p1 = 1};
// Row i runs with rt.subsampling[2 * i] as kernel and [2 * i + 1] as bias, so the rows must keep
// the order in which the runtime fills that array. The leading flag is true on the depthwise rows,
// which have no activation name.
constexpr nn::ConvStemStage kStages[5] = {
    {false, kHalve, "conv0", "conv0_bias", "conv0_relu", "sub0_bias4d"},
    {true, kHalve, "conv2_dw", "conv2_bias", nullptr, "sub2_bias4d"},
    {false, {}, "conv3_pw", "conv3_bias", "conv3_relu", "sub3_bias4d"},
    {true, kHalve, "conv5_dw", "conv5_bias", nullptr, "sub5_bias4d"},
    {false, {}, "conv6_pw", "conv6_bias", "conv6_relu", "sub6_bias4d"},
};

}  // namespace

std::expected<EncoderOutput, FastConformerEncoderError> compute_fastconformer_encoder(FastConformerEncoderRuntime& rt,
                                                                                      const LogMelFeatures& features, EncoderTaps* taps) {
    const FastConformerEncoderConfig& c = rt.config;
    const ParakeetVariant v = c.variant;
    const bool ctc = v == ParakeetVariant::Ctc;
    auto fail = [&](const LabelledGraphError& e) { return std::unexpected(EE::graph_build(v, e.label, e.error)); };
    auto shape = [&](std::string message) { return std::unexpected(EE::shape(v, std::move(message))); };

    // The features must match the pack's mel count and hold at least one frame; t - 1 below would
    // wrap on zero.
    const std::uint64_t m = features.n_mels, t = features.frames;
    if (m != c.n_mels) return shape(fmt::format("mel.n_mels ({}) does not match metadata.n_mels ({})", m, c.n_mels));
    if (t == 0) return shape("FastConformer requires at least one mel frame");
    // A shorter list would leave the rest of the input with whatever the step buffer held.
    if (std::uint64_t expected = 0; __builtin_mul_overflow(m, t, &expected) || features.values.size() != expected) {
        return shape(fmt::format("mel feature list holds {} values, expected {} x {}", features.values.size(), m, t));
    }
    // Equals ceil(t / 8) - 1, as three halving stages each round up. For t = 100 the stages give
    // 50, 25, 13; here 99 >> 3 = 12, so frames = 13 and positions = 25, one for each relative
    // offset from -12 to 12. For t = 8 both are 1.
    const std::uint64_t g_half = (t - 1) >> 3;
    const std::uint64_t frames = g_half + 1, positions = 2 * g_half + 1;
    const std::vector<float> host_positions = nn::relative_positions(frames);
    std::uint64_t count = 0;
    // The number of values asked of the head output further down, so the product has to fit before
    // it is used.
    if (__builtin_mul_overflow(c.output_width, frames, &count)) return shape(ctc ? "logits overflow" : "features overflow");

    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(EE::graph_execution(v, started.error()));
    nn::GraphBuilder b(*started);
    ggml_tensor* mel = nn::declare_input(b, GGML_TYPE_F32, {m, t}, ctc ? "parakeet_mel" : "parakeet_tdt_mel", "new_mel", "set_input_mel");
    ggml_tensor* pos = nn::declare_input(b, GGML_TYPE_F32, {1, positions}, ctc ? "parakeet_rel_pos" : "parakeet_tdt_rel_pos", "new_pos", "set_input_pos");
    ggml_tensor* encoding = nn::sinusoid_positions(b, rt.inverse_frequencies, pos, c.hidden_size / 2, positions, nn::SinusoidLayout::Interleaved,
                                                   "build_relative_position_encoding");
    ggml_tensor* x = b.reshape_4d(mel, m, t, 1, 1, "reshape_mel_4d");

    for (std::size_t i = 0; i < 5; ++i) x = nn::conv_stem_stage(b, x, rt.subsampling[2 * i], rt.subsampling[2 * i + 1], kStages[i]);
    // ne[0] is the frequency bins left after the stages: 80 mels leave 10, and with 256 channels
    // each frame flattens to 2560 values. That has to equal the first dimension of
    // sub_linear_weight for the multiplication.
    std::uint64_t flat = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(x->ne[0]), rt.stored_channels, &flat)) return shape("flatten overflow");
    ggml_tensor* flattened = nn::flatten_channels(b, x, flat, frames, {"permute_flatten", "cont_flatten", "reshape_flatten"});
    x = b.add(b.mul_mat(rt.sub_linear_weight, flattened, "sub_linear"), rt.sub_linear_bias, "sub_linear_bias");
    // A hidden size of 1024, for example, scales by 32.
    if (c.scale_input) x = b.scale(x, std::sqrt(static_cast<float>(c.hidden_size)), "scale_input");
    // Holds the projected input and then the output of each layer, so N layers give N + 1 states.
    std::vector<ggml_tensor*> states{x};
    const nn::ConformerBlockConfig config = nn::relative_shift_block_config(c.hidden_size, c.n_heads, c.head_dim, frames, c.conv_kernel);
    for (const FastConformerLayerTensors& layer : rt.layers) {
        x = nn::conformer_block(b, x, encoding, config, layer).output;
        states.push_back(x);
    }
    // The reshape fixes the matrix at [hidden_size, output_width], so mul_mat contracts over the
    // hidden dimension of x and leaves output_width values per frame.
    ggml_tensor* head_weight = b.reshape_2d(rt.head_weight, c.hidden_size, c.output_width, ctc ? "ctc_head_reshape" : "enc_proj_reshape");
    ggml_tensor* head = b.mul_mat(head_weight, x, ctc ? "ctc_head_matmul" : "enc_proj_matmul");
    // The head output must stay the first request: the code after the run takes the front as the
    // result and treats the rest as taps.
    std::vector<OutputRequest> requests{{b.add(head, rt.head_bias, ctc ? "ctc_head_bias" : "enc_proj_bias"), count}};
    // Without taps this loops over an empty list, so the layer states are not requested as
    // outputs.
    for (ggml_tensor* s : taps ? states : std::vector<ggml_tensor*>{}) requests.push_back({s, c.hidden_size * frames});
    const GraphUpload uploads[2] = {{mel, features.values, "upload_mel", "upload_mel"}, {pos, host_positions, "upload_positions", "upload_positions"}};
    auto computed = nn::read_back_outputs(b, requests, {ctc ? "set_output_logits" : "set_output_features", "set_output_tap", "prepare_outputs"}, uploads);
    // A failure that carries a step came from setting up the graph and keeps its label; one
    // without a step came from computing it.
    if (!computed) return computed.error().step ? fail(*computed.error().step) : std::unexpected(EE::graph_execution(v, computed.error().compute.to_string()));
    if (taps) taps->working_bytes = graph_working_bytes(b.graph());
    // Takes all but the first vector, which is moved into the result next.
    if (taps) taps->states.assign(std::make_move_iterator(computed->begin() + 1), std::make_move_iterator(computed->end()));
    return EncoderOutput{std::move(computed->front()), frames, c.output_width};
}

}  // namespace vestral::models::fastconformer
