/*
 * Runs one utterance through the encoder: the features are checked, the whole graph is built on
 * the runtime's runner, and a single read-back call uploads the inputs, computes and returns the
 * requested tensors. The weights come ready placed in CohereEncoderRuntime; only the mel values
 * and the relative positions are new in each run. Results are found by their place in the request
 * list, which holds the encoder output first, then the debug states if the switch is on, then the
 * caller's taps. Build failures and execution failures become different error kinds.
 */
#include "models/cohere/encoder_graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "common/first_failure.h"
#include "models/cohere/switches.h"
#include "nn/conformer.h"
#include "nn/conv_stem.h"
#include "nn/graph_run.h"
#include "nn/sinusoid.h"

namespace vestral::models::cohere {

using namespace ggml_runtime;
using EE = CohereEncoderError;

namespace {

// The subsampling stack: the three stride-2 stages halve time and frequency, the pointwise ones mix channels.
constexpr Conv2dParams kHalve{.s0 = 2, .s1 = 2, .p0 = 1, .p1 = 1};
constexpr const char* kBiasShape = "ggml_reshape_4d(bias)";
// Indexed together with rt.pre_conv, so the order must match the one the runtime places its
// convolutions in. The leading flag marks the depthwise stages, 1 and 3, which name no relu; the
// pointwise stage after each of them does.
constexpr nn::ConvStemStage kStages[5] = {
    {false, kHalve, "ggml_conv_2d(pre_conv0)", "ggml_add(pre_conv0_bias)", "ggml_relu(pre_conv0)", kBiasShape},
    {true, kHalve, "ggml_conv_2d_dw(pre_conv2)", "ggml_add(pre_conv2_bias)", nullptr, kBiasShape},
    {false, {}, "ggml_conv_2d(pre_conv3)", "ggml_add(pre_conv3_bias)", "ggml_relu(pre_conv3)", kBiasShape},
    {true, kHalve, "ggml_conv_2d_dw(pre_conv5)", "ggml_add(pre_conv5_bias)", nullptr, kBiasShape},
    {false, {}, "ggml_conv_2d(pre_conv6)", "ggml_add(pre_conv6_bias)", "ggml_relu(pre_conv6)", kBiasShape},
};

// Layer 0's states the encoder debug switch prints, by name.
constexpr std::pair<const char*, ggml_tensor* nn::ConformerBlockOutputs::*> kLayer0Taps[] = {
    {"L0_ff1", &nn::ConformerBlockOutputs::after_ff1}, {"L0_attn", &nn::ConformerBlockOutputs::after_attention},
    {"L0_conv_glu", &nn::ConformerBlockOutputs::conv_glu}, {"L0_conv_dw_act", &nn::ConformerBlockOutputs::conv_dw},
    {"L0_conv", &nn::ConformerBlockOutputs::after_conv}, {"L0_ff2", &nn::ConformerBlockOutputs::after_ff2},
};

// The first eight values are printed as they are, while mean, min and max cover only frame 0, the
// first d values. A NaN is skipped by min and max but still enters the sum, so it shows as a NaN
// mean; if all of frame 0 is NaN, min and max stay NaN too.
void print_debug_line(const char* name, const std::vector<float>& values, std::uint64_t frames, std::uint64_t d) {
    if (d == 0 || values.empty()) return;
    const std::size_t first = std::min<std::size_t>(8, values.size());
    std::string head;
    for (std::size_t i = 0; i < first; ++i) head += fmt::format("{}{:.6f}", i ? ", " : "", values[i]);
    const std::size_t n = std::min<std::size_t>(values.size(), d);
    double sum = 0;
    float lo = std::numeric_limits<float>::quiet_NaN(), hi = lo;
    for (std::size_t i = 0; i < n; ++i) {
        sum += values[i];
        if (std::isnan(values[i])) continue;
        lo = std::isnan(lo) ? values[i] : std::min(lo, values[i]);
        hi = std::isnan(hi) ? values[i] : std::max(hi, values[i]);
    }
    std::fputs(fmt::format("vestral cohere encoder {}: frames={} hidden={} first8=[{}] frame0_mean={:.6} frame0_min={:.6} frame0_max={:.6}\n", name,
                           frames, d, head, sum / static_cast<double>(n), lo, hi)
                   .c_str(),
               stderr);
}

// Each condition is an ordinary argument and is evaluated even after an earlier refusal; only the
// message is deferred to the lambda. With 80 bands and 100 frames the buffer must hold exactly
// 8000 values, and a product past 64 bits is refused like a wrong length.
std::expected<void, EE> check_features(const CohereHyperparameters& h, const CohereEncoderFeatures& f) {
    FirstFailure<EE> valid;
    valid.refuse_if(f.n_mels != h.n_mels, [&] { return invalid_encoder_features(fmt::format("expected n_mels={}, got {}", h.n_mels, f.n_mels)); });
    valid.refuse_if(f.n_frames == 0, [] { return invalid_encoder_features("expected at least one frame"); });
    std::uint64_t n = 0;
    valid.refuse_if(__builtin_mul_overflow(f.n_frames, f.n_mels, &n) || f.values.size() != n,
                    [] { return invalid_encoder_features("feature buffer length does not match n_frames * n_mels"); });
    // The scan runs only over a buffer of the right length.
    valid.refuse_if(valid && !std::ranges::all_of(f.values, [](float v) { return std::isfinite(v); }),
                    [] { return invalid_encoder_features("feature buffer contains non-finite values"); });
    return std::move(valid).result();
}

}  // namespace

std::expected<CohereEncoderRows, CohereEncoderError> run_cohere_encoder(CohereEncoderRuntime& rt, const CohereEncoderFeatures& features,
                                                                       CohereEncoderTaps* taps) {
    const CohereHyperparameters& h = rt.hparams;
    if (auto ok = check_features(h, features); !ok) return std::unexpected(ok.error());
    auto fail = [](const LabelledGraphError& e) { return std::unexpected(EE::graph_build(e.label, e.error)); };
    const std::uint64_t m = features.n_mels, t = features.n_frames, d = h.encoder_d_model;
    // This is ceil(t / 8) without an addition that could overflow: t = 17 gives half = 2, frames =
    // 3 and positions = 5, one for each offset from -2 to 2. It relies on check_features having
    // refused t = 0, where t - 1 would wrap.
    const std::uint64_t half = (t - 1) / 8, frames = half + 1, positions = 2 * half + 1;

    auto started = start_graph(*rt.runner);
    if (!started) return std::unexpected(EE::graph_execution(started.error()));
    nn::GraphBuilder b(*started);
    // ggml's first dimension is the contiguous one, so {m, t} matches the frame-major buffer and
    // the values upload without a transposition.
    ggml_tensor* mel = nn::declare_input(b, GGML_TYPE_F32, {m, t}, "cohere_mel", "ggml_new_tensor_2d(mel)", "ggml_set_input(mel)");
    ggml_tensor* pos = nn::declare_input(b, GGML_TYPE_F32, {1, positions}, "cohere_relative_positions", "ggml_new_tensor_2d(relative_positions)",
                                         "ggml_set_input(relative_positions)");
    ggml_tensor* table = nn::sinusoid_positions(b, rt.inverse_timescales, pos, d / 2, positions, nn::SinusoidLayout::Interleaved,
                                                "ggml_relative_position_encoding");
    ggml_tensor* x = b.reshape_4d(mel, m, t, 1, 1, "ggml_reshape_4d(mel)");

    for (std::size_t i = 0; i < 5; ++i) x = nn::conv_stem_stage(b, x, rt.pre_conv[i].weight, rt.pre_conv[i].bias, kStages[i]);
    // After the convolutions dimension 0 is frequency, 1 is time and 2 is channels. Frequency and
    // channels are joined into one vector per frame, whose length must match the input width of
    // pre_out_weight.
    const std::uint64_t bins = static_cast<std::uint64_t>(x->ne[0]), channels = static_cast<std::uint64_t>(x->ne[2]);
    std::uint64_t flat = 0;
    if (__builtin_mul_overflow(bins, channels, &flat)) return std::unexpected(EE::overflow());
    ggml_tensor* flattened = nn::flatten_channels(b, x, flat, frames, {"ggml_permute(pre_flatten)", "ggml_cont(pre_flatten)", "ggml_reshape_2d(pre_flatten)"});
    x = b.add(b.mul_mat(rt.pre_out_weight, flattened, "ggml_mul_mat(pre_out)"), rt.pre_out_bias, "ggml_add(pre_out_bias)");

    const bool debug = cohere_switch_present(kCohereDebugEncoder);
    std::vector<std::pair<const char*, ggml_tensor*>> debug_outputs{{"pre_subsample_out", x}};
    std::vector<ggml_tensor*> states{x};
    // A failed build is reported before the overflow.
    if (std::uint64_t area = 0; !rt.layers.empty() && (__builtin_mul_overflow(frames, positions, &area) || area >= (std::uint64_t{1} << 62))) {
        return b ? std::unexpected(EE::overflow()) : fail(b.status().error());
    }
    const nn::ConformerBlockConfig config =
        nn::relative_shift_block_config(h.encoder_d_model, h.encoder_n_heads, h.encoder_head_dim, frames, h.encoder_conv_kernel);
    for (std::size_t l = 0; l < rt.layers.size(); ++l) {
        const nn::ConformerBlockOutputs out = nn::conformer_block(b, x, table, config, rt.layers[l]);
        if (l == 0) {
            for (auto [name, state] : kLayer0Taps) debug_outputs.push_back({name, out.*state});
        }
        x = out.output;
        states.push_back(x);
    }
    // Goes in second place, so the debug lines show the stack's input, its final state and then
    // layer 0's inner states. The names and tensors are collected on every run, but requested only
    // when debug is set.
    debug_outputs.insert(debug_outputs.begin() + 1, {"pre_proj", x});
    ggml_tensor* enc_out = b.add(b.mul_mat(rt.proj_weight, x, "ggml_mul_mat(enc_proj)"), rt.proj_bias, "ggml_add(enc_proj_bias)");
    std::vector<OutputRequest> requests{{enc_out, h.decoder_d_model * frames}};
    if (debug) {
        for (auto [name, tensor] : debug_outputs) requests.push_back({tensor, d * frames});
    }
    // Taken after the debug requests are in, so it marks where the taps begin: 1 without debug, 9
    // with debug and at least one layer (the output, two outer states and six from layer 0).
    const std::size_t first_tap = requests.size();
    if (taps) std::ranges::transform(states, std::back_inserter(requests), [&](ggml_tensor* state) { return OutputRequest{state, d * frames}; });
    const std::vector<float> relative = nn::relative_positions(frames);
    const GraphUpload uploads[2] = {{mel, features.values, "cohere_mel", "cohere_mel"},
                                    {pos, relative, "cohere_relative_positions", "cohere_relative_positions"}};
    // Allocated in step buffers, before the uploads.
    const nn::ReadBackLabels labels{"ggml_set_output(enc_out)", "ggml_set_output(enc_out)", debug ? nullptr : "ggml_prepare_outputs(enc_out)"};
    auto out = nn::read_back_outputs(b, requests, labels, uploads, true);
    // A failure that carries a step arose while building and keeps that step's label; one without
    // a step came from the computation.
    if (!out) return out.error().step ? fail(*out.error().step) : std::unexpected(EE::graph_execution(out.error().compute.to_string()));
    if (debug) {
        for (std::size_t i = 0; i < debug_outputs.size(); ++i) print_debug_line(debug_outputs[i].first, (*out)[1 + i], frames, d);
    }
    // Moves the tail out only after the debug lines have read their entries. The caller's states
    // are replaced on success alone, and hold one more entry than there are layers.
    if (taps) taps->states.assign(std::make_move_iterator(out->begin() + first_tap), std::make_move_iterator(out->end()));
    return CohereEncoderRows{std::move(out->front()), frames, h.decoder_d_model};
}

}  // namespace vestral::models::cohere
