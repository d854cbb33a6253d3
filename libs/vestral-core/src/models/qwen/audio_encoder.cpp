/*
 * Encodes a log-mel spectrogram into rows of audio embeddings with a single graph run. The
 * features are validated, cut into zero-padded windows and passed through three strided
 * convolutions as a batch; the windows are then joined into one sequence for the transformer
 * layers and the final two-layer projection. The runner is opened once and reused, while the arena
 * that holds tensors not resident in the pack is created anew for each run. Optional taps return
 * the layer states read back beside the output.
 */
#include "models/qwen/audio_encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <tuple>
#include <utility>

#include "common/env.h"
#include "common/first_failure.h"
#include "execution/weight_placement.h"
#include "ggml_runtime/checked_ops/conv.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/runner_options.h"
#include "nn/graph_run.h"
#include "nn/norm.h"
#include "nn/sinusoid.h"
#include "nn/transformer_stack.h"
#include "registry/env_switch.h"

namespace vestral::models::qwen {

using namespace ggml_runtime;
using AE = QwenAudioEncoderError;

namespace {

constexpr float kNormEps = 1e-5f;
constexpr ActivationKind kGeluErf = 1;
// One row per convolution, naming the step that failed; the order within a row is convolution,
// bias, activation, bias reshape.
constexpr ConvStepLabels kConvLabels[3] = {{"ggml_conv_2d(conv1)", "ggml_add(conv1_bias)", "ggml_gelu(conv1)", "ggml_reshape_4d(conv_bias)"},
                                           {"ggml_conv_2d(conv2)", "ggml_add(conv2_bias)", "ggml_gelu(conv2)", "ggml_reshape_4d(conv_bias)"},
                                           {"ggml_conv_2d(conv3)", "ggml_add(conv3_bias)", "ggml_gelu(conv3)", "ggml_reshape_4d(conv_bias)"}};

std::unexpected<AE> construction(std::string step, const GgmlCpuGraphError& e) { return std::unexpected(AE::graph_build(std::move(step), e)); }
std::unexpected<AE> mel_invalid(std::string message) { return std::unexpected(AE{AE::MelFeaturesInvalid{std::move(message)}}); }
std::unexpected<AE> execution(std::string message) { return std::unexpected(AE{AE::GraphExecution{std::move(message)}}); }
std::unexpected<AE> overflow() { return std::unexpected(AE{AE::ShapeOverflow{}}); }
// Sorts a failed run by stage: a build failure is a construction error, while upload, start and
// compute failures are execution errors with differing text.
std::unexpected<AE> once_failure(const nn::GraphOnceError& e) {
    using S = nn::GraphOnceError::Stage;
    if (e.stage == S::Build) return std::unexpected(AE{AE::GraphConstruction{e.label, e.cause}});
    if (e.stage == S::Upload) return execution(fmt::format("could not upload {}: {}", e.label, e.cause));
    return execution(e.stage == S::Start ? e.cause : fmt::format("audio encoder graph compute failed: {}", e.cause));
}

std::uint64_t micros(std::chrono::steady_clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Handles only: the tensors belong to the arena or to the loaded weight set, and both must outlive
// any graph built from them. `conv_out_b` stays null when the model has no such bias.
struct BoundEncoder {
    ggml_tensor *inverse_timescales, *conv_w[3], *conv_b[3], *conv_out_w, *conv_out_b = nullptr, *post_w, *post_b, *proj1_w, *proj1_b, *proj2_w, *proj2_b;
    std::vector<nn::TransformerBlockWeights> layers;
};

// Every weight and the positions' inverse timescales bound, then the arena's copies uploaded, the
// timescales last: the first upload gives the arena its storage.
std::expected<BoundEncoder, AE> bind_and_upload(StaticTensorArena& arena, const LoadedWeightSet* loaded, const QwenAudioEncoderWeights& w,
                                                std::uint64_t d) {
    FirstFailure<AE> bind;
    WeightPlacement<AE> place(bind, arena, loaded, true, {});
    // Records the failure and returns, so binding carries on and the error comes out at the end of
    // the function.
    auto invalid = [&](const QwenAudioWeight& weight, const char* message) {
        place.fail(AE{AE::InvalidShape{weight.name, qwen_audio_shape_text(weight.shape), message}});
    };
    auto declare = [&](const QwenAudioWeight& weight, const char* label, std::size_t rank, const char* refusal) {
        if (weight.shape.size() != rank) invalid(weight, refusal);
        return place.declare(weight.name, weight.shape, weight.values, label);
    };
    auto vector = [&](const QwenAudioWeight& weight, const char* label) { return declare(weight, label, 1, "expected rank-1 tensor"); };
    auto kernel = [&](const QwenAudioWeight& weight, const char* label) { return declare(weight, label, 4, "expected rank-4 tensor"); };
    // A resident matrix is used in place, in whatever type the pack stores it.
    auto matrix = [&](const QwenAudioWeight& weight, const char* label) {
        // The lookup comes first because a resident matrix may have no f32 values on the host.
        // Only when it is not resident must the values be there to copy.
        if (ggml_tensor* t = loaded ? loaded->find(weight.name) : nullptr) return t;
        if (weight.values.empty()) invalid(weight, "2D weight is neither bound zero-copy nor f32-materialized");
        return declare(weight, label, 2, "expected rank-2 tensor");
    };
    BoundEncoder out;
    // One timescale for each sine and cosine pair, so d = 1024 needs 512. The leading 1 lets the
    // graph combine them with the [1, positions] input.
    const std::uint64_t timescale_dims[] = {1, d / 2};
    out.inverse_timescales = place.arena_tensor("qwen_audio_position_inverse_timescales", timescale_dims, d / 2, "qwen_audio_position_inverse_timescales", false);
    out.conv_w[0] = kernel(w.conv1_weight, "conv1_weight");
    out.conv_b[0] = vector(w.conv1_bias, "conv1_bias");
    out.conv_w[1] = kernel(w.conv2_weight, "conv2_weight");
    out.conv_b[1] = vector(w.conv2_bias, "conv2_bias");
    out.conv_w[2] = kernel(w.conv3_weight, "conv3_weight");
    out.conv_b[2] = vector(w.conv3_bias, "conv3_bias");
    out.conv_out_w = matrix(w.conv_out_weight, "conv_out_weight");
    if (w.conv_out_bias) out.conv_out_b = vector(*w.conv_out_bias, "conv_out_bias");
    out.post_w = vector(w.post_norm_weight, "audio_ln_post_weight");
    out.post_b = vector(w.post_norm_bias, "audio_ln_post_bias");
    out.proj1_w = matrix(w.proj1_weight, "audio_proj1_weight");
    out.proj1_b = vector(w.proj1_bias, "audio_proj1_bias");
    out.proj2_w = matrix(w.proj2_weight, "audio_proj2_weight");
    out.proj2_b = vector(w.proj2_bias, "audio_proj2_bias");
    constexpr const char* kLayerLabels[] = {"audio_attn_norm_weight", "audio_attn_norm_bias", "audio_attn_q_weight",   "audio_attn_q_bias",
                                            "audio_attn_k_weight",    "audio_attn_k_bias",    "audio_attn_v_weight",   "audio_attn_v_bias",
                                            "audio_attn_out_weight",  "audio_attn_out_bias",  "audio_ffn_norm_weight", "audio_ffn_norm_bias",
                                            "audio_ffn_up_weight",    "audio_ffn_up_bias",    "audio_ffn_down_weight", "audio_ffn_down_bias"};
    // The slot order, the labels above and the fields of the transformer block must agree position
    // by position. Swapping two entries of the same rank in just one of them would bind a weight
    // to the wrong role without a rank error.
    for (const QwenAudioEncoderLayerWeights& l : w.layers) {
        const auto slots = qwen_audio_layer_slots(l);
        std::array<ggml_tensor*, slots.size()> t{};
        for (std::size_t i = 0; i < slots.size(); ++i) {
            t[i] = qwen_audio_layer_matrix(i) ? matrix(*slots[i], kLayerLabels[i]) : vector(*slots[i], kLayerLabels[i]);
        }
        // Expands the array into the block's fields in slot order.
        out.layers.push_back(std::apply([](auto*... bound) { return nn::TransformerBlockWeights{bound...}; }, t));
    }
    place.upload_failure = [](const char* label, const GgmlCpuGraphError& cause) {
        return AE{AE::GraphExecution{fmt::format("could not upload arena weight '{}': {}", label, cause.to_string())}};
    };
    place.upload_queued();
    // The timescales go last, under their own upload step.
    place.upload_failure = nullptr;
    place.upload(out.inverse_timescales, nn::sinusoid_log_inverse_frequencies(d), "upload_qwen_audio_position_inverse_timescales");
    // Returns the handles only if no bind or upload step recorded a failure.
    return std::move(bind).result(std::move(out));
}

// The order matters: the mel count and a non-zero frame count come first, then the product, which
// must not overflow before it is compared with the number of values. The scan for NaN and infinity
// comes last, as it has to visit the values.
std::expected<void, AE> check_features(const QwenLogMel& f, const QwenAudioEncoderConfig& c) {
    if (f.n_mels != c.n_mels) return mel_invalid(fmt::format("n_mels mismatch: got {}, expected {}", f.n_mels, c.n_mels));
    if (f.n_frames == 0) return mel_invalid("mel frame count must be > 0");
    std::uint64_t count = 0;
    // Both factors are widened to 64 bits first, so the product is not cut off in a narrower type.
    if (__builtin_mul_overflow(std::uint64_t{f.n_mels}, std::uint64_t{f.n_frames}, &count)) return overflow();
    if (f.values.size() != count) return mel_invalid(fmt::format("mel value count mismatch: got {}, expected {}", f.values.size(), count));
    if (!std::ranges::all_of(f.values, [](float v) { return std::isfinite(v); })) return mel_invalid("mel features contain non-finite values");
    return {};
}

// The zero-padded window buffer: window w, mel m, frame i at (w · n_mels + m) · 100 + i.
std::expected<std::vector<float>, AE> window_buffer(const QwenLogMel& f, std::uint64_t& windows) {
    // Rounds up, so 250 frames make (250 + 99) / 100 = 3 windows, the last with 50 real frames and
    // 50 of padding.
    windows = (f.n_frames + kQwenAudioWindowFrames - 1) / kQwenAudioWindowFrames;
    std::uint64_t per_window = 0, total = 0;
    if (__builtin_mul_overflow(kQwenAudioWindowFrames, std::uint64_t{f.n_mels}, &per_window) ||
        __builtin_mul_overflow(per_window, windows, &total)) {
        return overflow();
    }
    // The zeros are the padding: the loops below write only positions that have a source frame.
    std::vector<float> buffer(total, 0.0f);
    for (std::uint64_t m = 0; m < f.n_mels; ++m) {
        for (std::uint64_t t = 0; t < f.n_frames; ++t) {
            const std::uint64_t w = t / kQwenAudioWindowFrames, i = t % kQwenAudioWindowFrames;
            // With 128 mels and 250 frames, mel 5 at frame 237 is read from 5 · 250 + 237 = 1487.
            // It belongs to window 2, frame 37, and lands at (2 · 128 + 5) · 100 + 37 = 26137.
            buffer[(w * f.n_mels + m) * kQwenAudioWindowFrames + i] = f.values[m * f.n_frames + t];
        }
    }
    return buffer;
}

}  // namespace

// Only the variable's presence is tested here, not its content, so setting it to 0 does not turn
// flash attention back on.
bool qwen_audio_encoder_flash_from_env() { return !env_var("VESTRAL_QWEN_GGML_DISABLE_AUDIO_ENCODER_FLASH_ATTN").has_value(); }

GraphRunnerOptions qwen3_asr_encoder_runner_options(GraphBackendKind placement) {
    GraphRunnerOptions options = resolved_runner_options(placement, {});
    redefault_cpu_threads(options, CpuThreadShare::Wide);
    return options;
}

std::expected<QwenAudioEncoderRunner, QwenAudioEncoderError> init_qwen_audio_encoder_runner(const RuntimeSource& source,
                                                                                           GraphRunnerOptions options, bool flash_attention) {
    // Sizes the graph context for at least 2048 nodes: a capacity of 512 is raised for this
    // purpose, one of 4096 is kept. `options` is a copy, so the caller's object does not change.
    graph_context_bytes_stored(options, std::max<std::uint64_t>(options.node_capacity, 2048));
    QwenAudioEncoderRunner r;
    r.flash_attention = flash_attention;
    FirstFailure<AE> run;
    // Fills the runner and the loaded weights together; a failure in either is returned in place
    // of the half-opened object.
    open_weight_runner(run, r.runner, r.loaded, options, &source, &AE::graph_build, "loaded_weight_context");
    return std::move(run).result(std::move(r));
}

std::expected<QwenAudioEncoderRunner, QwenAudioEncoderError> init_qwen_audio_encoder_runner(const RuntimeSource& source,
                                                                                           GraphBackendKind placement, bool flash_attention) {
    return init_qwen_audio_encoder_runner(source, qwen3_asr_encoder_runner_options(placement), flash_attention);
}

// Differs from the init functions in taking the flash attention choice from the environment
// instead of from the caller.
std::expected<QwenAudioEncoderRunner, QwenAudioEncoderError> new_qwen_audio_encoder_runner(const RuntimeSource& source,
                                                                                          const GraphRunnerOptions& options) {
    return init_qwen_audio_encoder_runner(source, options, qwen_audio_encoder_flash_from_env());
}

std::expected<QwenAudioEncoderRunner, QwenAudioEncoderError> new_qwen_audio_encoder_runner(const RuntimeSource& source,
                                                                                          GraphBackendKind placement) {
    return new_qwen_audio_encoder_runner(source, qwen3_asr_encoder_runner_options(placement));
}

// Runs in fixed stages: validate and window the features, bind the weights, build and compute the
// graph, then read the outputs back. A failing stage returns before the next one starts, and
// `taps` is written only after a successful compute.
std::expected<QwenAudioEncoderOutput, QwenAudioEncoderError> run_qwen_audio_encoder(QwenAudioEncoderRunner& r,
                                                                                    const QwenAudioEncoderWeights& w,
                                                                                    const QwenAudioEncoderConfig& c,
                                                                                    const QwenLogMel& features, QwenAudioEncoderTaps* taps) {
    FirstFailure<AE> prepare;
    prepare.take(check_features(features, c));
    // The clock is read only when profiling is on; otherwise the start time is a placeholder that
    // is not used.
    const bool profile = registry::read_env_flag(registry::kQwenEncoderProfile);
    const auto started_at = profile ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    // Set by window_buffer through the reference, so it has its real value only after the next
    // statement has run.
    std::uint64_t windows = 0;
    const auto mel_windows = prepare.then([&] { return window_buffer(features, windows); });

    const std::uint64_t d = c.d_model;
    // The encoding is made of d / 2 sines and d / 2 cosines, which an odd width could not hold.
    prepare.refuse_if(d == 0 || d % 2 != 0, [&] {
        return AE{AE::MelFeaturesInvalid{fmt::format("audio positional embedding requires even d_model > 0, got {}", d)}};
    });
    // Each window yields 13 rows, so 3 windows give 39. Rows that come from padding in the last
    // window are counted too.
    const std::uint64_t rows = kQwenAudioRowsPerWindow * windows;
    // Nothing is sized from a shape that failed its check.
    if (!prepare) return std::move(prepare).failure();
    // Positions 0 to 12 are built once and shared by the windows, so numbering restarts in each
    // window instead of running through the whole recording.
    std::vector<float> positions(kQwenAudioRowsPerWindow);
    for (std::uint64_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<float>(i);

    if (!r.runner) return execution("audio encoder runner is not initialised");
    // Tensor slots for the arena: at most 15 outside the layers (timescales, six for the
    // convolutions, two for conv_out, two for the norm, four for the projections) and 16 for each
    // layer. With 24 layers the reserve is 17 + 384 = 401. A further weight has to fit in this
    // count.
    const std::uint64_t slots = 17 + 16 * static_cast<std::uint64_t>(w.layers.size());
    // Stays in scope until the function returns, because the graph uses the bound tensors through
    // the whole compute.
    auto arena = create_static_tensor_arena_context(*r.runner, slots * ggml_tensor_overhead());
    if (!arena) return construction("static_tensor_arena", arena.error());
    auto bound = bind_and_upload(*arena, r.loaded.get(), w, d);
    if (!bound) return std::unexpected(std::move(bound.error()));

    // Declared outside the build callback: the callback fills it, and its size is needed again
    // when the results are read.
    std::vector<ggml_tensor*> states;
    auto computed = nn::compute_graph_once(*r.runner, [&](nn::GraphBuilder& b) {
        // Fastest axis first, matching the buffer's layout of frames, then mels, then windows. The
        // windows take the batch axis, so the convolutions cannot mix neighbouring windows.
        ggml_tensor* mel = b.new_tensor(GGML_TYPE_F32, {kQwenAudioWindowFrames, c.n_mels, 1, windows}, "qwen_audio_mel", "ggml_new_tensor_4d(mel)");
        ggml_tensor* pos = b.new_tensor(GGML_TYPE_F32, {1, kQwenAudioRowsPerWindow}, "audio_positions", "ggml_new_tensor_2d(positions)");
        b.set_input({mel, pos}, "ggml_set_input(audio_input)");
        ggml_tensor* encoding = nn::sinusoid_positions(b, bound->inverse_timescales, pos, d / 2, kQwenAudioRowsPerWindow, nn::SinusoidLayout::Concatenated,
                                                       "ggml_audio_position_encoding");

        ggml_tensor* x = mel;
        for (int k = 0; k < 3; ++k) {
            // Stride 2 and padding 1 on both axes. With a kernel of 3, the 100 frames shrink to
            // 50, 25 and 13.
            x = conv_bias_activation(b, ConvKind::Conv2d, bound->conv_w[k], x, {2, 2, 1, 1}, bound->conv_b[k], kGeluErf, kConvLabels[k]);
        }
        // The reshape below and the position input both assume this row count, so kernels that
        // give another are refused here with a clear message.
        if (b && x->ne[0] != static_cast<std::int64_t>(kQwenAudioRowsPerWindow)) {
            b.refuse("ggml_conv_2d(conv3)", "convolution front end must give 13 positions per window");
        }
        const std::uint64_t F = static_cast<std::uint64_t>(x->ne[1]), C = static_cast<std::uint64_t>(x->ne[2]);
        // Moves [time, mel, channel, window] to [mel, channel, time, window], so that the values
        // of one time step lie together. The copy is needed because a permuted view is not
        // contiguous and could not be reshaped. With 128 mels, F is 16 after three halvings and a
        // row holds 16 · C values.
        ggml_tensor* front = b.cont(b.permute(x, 2, 0, 1, 3, "ggml_permute(conv_front)"), "ggml_cont(conv_front)");
        ggml_tensor* flat = b.reshape_3d(front, C * F, kQwenAudioRowsPerWindow, windows, "ggml_reshape_3d(conv_front)");
        x = nn::linear_optional_bias(b, flat, {bound->conv_out_w, bound->conv_out_b, false, "ggml_mul_mat(conv_out)", "ggml_add(conv_out_bias)"});
        // The addition comes while windows are still a separate axis, so the same 13 encodings are
        // broadcast to each window. The reshape then joins them into one [d, rows] sequence, and
        // the transformer is given all windows at once.
        x = b.reshape_2d(b.add(x, encoding, "ggml_add(audio_positional)"), d, rows, "ggml_reshape_2d(audio_sequence)");

        const nn::TransformerBlockConfig block{d / c.n_heads, c.n_heads, rows, kNormEps, nn::FfnActivation::GeluErf, r.flash_attention};
        // `states` is handed over only when the caller asked for taps; otherwise it stays empty
        // and no extra outputs are read.
        x = nn::transformer_stack(b, x, block, bound->layers, taps ? &states : nullptr);
        ggml_tensor* post = nn::layer_norm(b, x, kNormEps, bound->post_w, bound->post_b,
                                           {"ggml_norm(audio_ln_post)", "ggml_mul(audio_ln_post_weight)", "ggml_add(audio_ln_post_bias)"});
        ggml_tensor* out = nn::mlp(b, post, {bound->proj1_w, bound->proj1_b, false, "ggml_mul_mat(audio_proj1)", "ggml_add(audio_proj1_bias)"}, nn::FfnActivation::GeluErf,
                                   "ggml_gelu(audio_proj1)", {bound->proj2_w, bound->proj2_b, false, "ggml_mul_mat(audio_proj2)", "ggml_add(audio_proj2_bias)"});
        // An upload is labelled with what it carries, for the failure's text.
        nn::GraphOnce io{{out}, {{mel, mel_windows, "qwen_audio_mel", "mel features"}, {pos, positions, "audio_positions", "audio positions"}},
                         "ggml_set_output(audio_encoder_out)", "ggml_set_output(audio_encoder_tap)", "ggml_prepare_outputs(audio_encoder_out)"};
        io.read(states);
        return io;
    });
    if (!computed) return once_failure(computed.error());
    if (profile) {
        const std::uint64_t total = micros(std::chrono::steady_clock::now() - started_at), compute = micros(computed->compute_time);
        // Setup is whatever the compute time does not account for. The values are unsigned, so the
        // comparison keeps a compute time larger than the total from wrapping to a huge number and
        // prints 0.
        std::fprintf(stderr, "vestral_qwen_encoder_profile: rows=%llu setup_us=%llu compute_us=%llu\n", static_cast<unsigned long long>(rows),
                     static_cast<unsigned long long>(total > compute ? total - compute : 0), static_cast<unsigned long long>(compute));
    }
    // Results come back in the order they were registered: the encoder output first, then one
    // vector for each state. Swapping these two reads would hand a layer's state to the caller as
    // the output.
    std::vector<float> out = computed->next();
    if (taps) taps->states = computed->next(states.size());
    return QwenAudioEncoderOutput{std::move(out), rows};
}

}  // namespace vestral::models::qwen
