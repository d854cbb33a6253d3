/*
 * Turns mel features into hidden rows, or into codes when the runtime holds codebooks. Building
 * opens the runner, arena and reader, declares the arena tensors while queueing their uploads,
 * binds the large matrices in place and runs the queue last. A run first plans the frame counts,
 * which also refuses unusable input, then builds and computes one graph from those counts. Tensors
 * alternate between [length, channels] for convolutions and [channels, length] for norms and
 * attention, with a swap at each change. Failures in building and planning gather in a
 * FirstFailure, so later steps rely on earlier ones having succeeded.
 */
#include "models/mimo_asr/encoder/audio_tokenizer.h"

#include <fmt/format.h>

#include <limits>
#include <numeric>

#include "ggml_runtime/checked_ops/conv.h"
#include "execution/weight_placement.h"
#include "ggml_runtime/input_upload.h"
#include "models/mimo_asr/encoder/encoder_parts.h"
#include "models/mimo_asr/import/tensor_contract.h"
#include "nn/ffn.h"
#include "nn/graph_run.h"
#include "nn/labelled.h"
#include "nn/linear.h"
#include "nn/norm.h"
#include "nn/rotary.h"

namespace vestral::models::mimo_asr {

using namespace ggml_runtime;
using nn::GraphBuilder;

namespace {

using AE = MimoAudiotokError;
constexpr float kNormEpsilon = 1e-5f;
// Serves both as the runner's node capacity and as the basis of its context size, so the two move
// together. Each layer adds nodes to the graph, so a deeper stack uses up more of this budget.
constexpr std::uint64_t kNodeBudget = 4096;

AE audiotok_construction(std::string stage, const GgmlCpuGraphError& e) { return AE{AE::GraphConstruction{std::move(stage), e.to_string()}}; }
AE audiotok_execution(std::string detail) { return AE{AE::GraphExecution{std::move(detail)}}; }
AE audiotok_features_invalid(std::string detail) { return AE{AE::InputFeatures{std::move(detail)}}; }

constexpr MimoAttentionLabels kAudiotokAttention{
    {"audiotok_rope_reshape", "audiotok_rope_permute", "audiotok_q_attn"}, {"audiotok_rope_reshape", "audiotok_rope_permute", "audiotok_k_attn"},
    {"audiotok_heads_reshape", "audiotok_heads_permute", "audiotok_v_attn"}, "audiotok_q_rope", "audiotok_k_rope",
    {"audiotok_attn_scores", "audiotok_attn_softmax",
     {"audiotok_attn_v_t", "audiotok_attn_v_t_cont", "audiotok_attn_ctx", "audiotok_attn_merge", "audiotok_attn_merge_cont", "audiotok_attn_merge_reshape"}}};

// The steps around the layers: the GELU stem, the skip sum's norm and the down-sampling.
constexpr ActivationKind kGeluErf = 1;
constexpr ConvStepLabels kConv1{"audiotok_conv1", "audiotok_conv1_bias", "audiotok_conv1_gelu"},
                         kConv2{"audiotok_conv2", "audiotok_conv2_bias", "audiotok_conv2_gelu"},
                         kDownSample{"audiotok_ds_conv", "audiotok_ds_conv_bias", "audiotok_ds_gelu"};
constexpr nn::NormStageLabels kFinalNorm{"audiotok_final_norm", "audiotok_final_norm_scale", "audiotok_final_norm_bias"},
                              kDownSampleNorm{"audiotok_ds_norm", "audiotok_ds_norm_scale", "audiotok_ds_norm_bias"};

// The pack's `name` (`dims`) into an arena tensor, f16 for a kernel; zeros when `name` is empty.
std::expected<void, AE> audiotok_upload(StaticTensorArena& arena, const GgufTensorReader& reader, ggml_tensor* tensor, const std::string& name,
                                        std::span<const std::uint64_t> dims, bool kernel) {
    // An empty name means the pack has no such tensor. The convolution helper is still handed a
    // bias, and adding zeros leaves its result unchanged.
    if (name.empty()) {
        const std::vector<float> zeros(static_cast<std::size_t>(ggml_nelements(tensor)), 0.0f);
        if (auto ok = upload_static_f32(arena, tensor, zeros, "audiotok_ds_zero_b"); !ok) return std::unexpected(audiotok_construction("audiotok_ds_zero_b", ok.error()));
        return {};
    }
    if (kernel) {
        // The stored type is checked before reading because the values arrive as floats, which no
        // longer show how the kernel was stored. A name that is not in the index passes this check
        // and goes on to the read.
        const GgufTensorMetadata* entry = find_gguf_tensor_entry(*reader.index, name);
        if (entry && entry->ggml_type != GGML_TYPE_F16) {
            return std::unexpected(AE{AE::TensorRead{name, fmt::format("convolution kernel is stored as {}, expected f16", entry->type_name)}});
        }
    }
    auto values = read_gguf_tensor_values(reader, name, dims);
    if (!values) return std::unexpected(AE{AE::TensorRead{name, values.error().to_string()}});
    auto ok = kernel ? upload_static_f32_as_f16(arena, tensor, *values, "mimo_audiotok_upload_f16") : upload_static_f32(arena, tensor, *values, "mimo_audiotok_upload");
    if (!ok) return std::unexpected(audiotok_construction(kernel ? "mimo_audiotok_upload_f16" : "mimo_audiotok_upload", ok.error()));
    return {};
}

// [length, channels] ↔ [channels, length]; labels: permute, cont, reshape.
ggml_tensor* swapped(GraphBuilder& b, ggml_tensor* x, const char* permute, const char* cont, const char* reshape) {
    // The permute only changes strides, so the data must be made contiguous before it can be
    // reshaped. The reshape takes its sizes from x, which still has the old order: [50, 8] gives
    // [8, 50].
    ggml_tensor* packed = b.cont(b.permute(x, 1, 0, 2, 3, permute), cont);
    return b.reshape_2d(packed, static_cast<std::uint64_t>(x->ne[1]), static_cast<std::uint64_t>(x->ne[0]), reshape);
}

}  // namespace

std::expected<std::uint64_t, AE> conv1d_output_length(std::uint64_t length, std::uint64_t kernel, std::uint64_t stride, std::uint64_t padding) {
    std::uint64_t padded = 0;
    // Both additions of padding are checked for wrap-around, and a zero stride is refused here
    // with the same Overflow error, since it would divide by zero below.
    if (stride == 0 || __builtin_mul_overflow(padding, 2, &padded) || __builtin_add_overflow(padded, length, &padded)) return std::unexpected(AE{AE::Overflow{}});
    // Without this test the unsigned subtraction below would wrap to a huge length. Zero is a
    // normal result, which the planner turns into an "audio too short" refusal.
    if (padded < kernel) return 0;
    // For length 100, kernel 3, stride 2 and padding 1, padded is 102 and the result is 99 / 2 + 1
    // = 50.
    return (padded - kernel) / stride + 1;
}

// One pre-norm layer over x of [embedding, frames]. Attention reads the normed rows and its output
// is added to the unnormed x; the feed-forward part does the same with h. The shape is unchanged,
// so layers can be chained and any layer's output can serve as the skip.
ggml_tensor* build_mimo_audiotok_layer(GraphBuilder& b, ggml_tensor* x, const MimoAudiotokLayer& l, ggml_tensor* positions, const RopeParams& rope,
                                       std::uint64_t frames, const MimoAudioTokenizerConfig& c) {
    ggml_tensor* a = nn::layer_norm(b, x, kNormEpsilon, l.attn_norm_w, l.attn_norm_b, {"audiotok_attn_norm", "audiotok_attn_norm_scale", "audiotok_attn_norm_bias"});
    ggml_tensor* q = nn::linear(b, a, {l.q_w, l.q_b, false, "audiotok_q", "audiotok_q_bias"});
    // The key projection has no bias, so it is a bare product where q and v go through nn::linear.
    ggml_tensor* k = b.mul_mat(l.k_w, a, "audiotok_k");
    ggml_tensor* v = nn::linear(b, a, {l.v_w, l.v_b, false, "audiotok_v", "audiotok_v_bias"});
    ggml_tensor* ctx = mimo_full_attention(b, q, k, v, positions, rope, {c.head_dim, c.head_count, frames, 1}, kAudiotokAttention);
    ggml_tensor* h = b.add(x, nn::linear(b, ctx, {l.out_w, l.out_b, false, "audiotok_out", "audiotok_out_bias"}), "audiotok_attn_residual");
    ggml_tensor* f = nn::layer_norm(b, h, kNormEpsilon, l.ffn_norm_w, l.ffn_norm_b, {"audiotok_ffn_norm", "audiotok_ffn_norm_scale", "audiotok_ffn_norm_bias"});
    return nn::ffn(b, f, h, nn::FfnActivation::GeluErf, std::nullopt, {"audiotok_ffn_gelu", "audiotok_ffn_residual", nullptr},
                   {l.up_w, l.up_b, false, "audiotok_ffn_up", "audiotok_ffn_up_bias"}, {l.down_w, l.down_b, false, "audiotok_ffn_down", "audiotok_ffn_down_bias"});
}

std::expected<std::unique_ptr<MimoAudiotokRuntime>, AE> build_mimo_audiotok_runtime(const RuntimeSource& source, const MimoAudioTokenizerConfig& config,
                                                                                  bool device_resident) {
    auto rt = std::make_unique<MimoAudiotokRuntime>();
    rt->config = config;
    // A CPU-only scope keeps the whole build on the host, codebooks included; the full-device and
    // hybrid scopes set the scheduler of a device runner when the options are resolved.
    if (current_native_execution_mode() == NativeExecutionMode::CpuOnly) device_resident = false;
    GraphRunnerOptions options = resolved_runner_options(device_resident ? GraphBackendKind::Gpu : GraphBackendKind::Cpu, {});
    options.node_capacity = kNodeBudget;
    graph_context_bytes_stored(options, kNodeBudget);
    // 10 global tensors and 9 per layer; the count saturates.
    std::uint64_t slots = 0;
    // Only arena tensors take a slot; the six matrices bound per layer do not. With 24 layers this
    // gives 24 * 9 + 10 = 226. Adding a vector, row or kernel below means raising the matching
    // count.
    if (__builtin_mul_overflow(config.block_count, 9, &slots) || __builtin_add_overflow(slots, 10, &slots)) slots = std::numeric_limits<std::uint64_t>::max();
    FirstFailure<AE> run;
    const auto reader = open_mimo_encoder(run, *rt, source, options, slots);
    // Everything below dereferences the arena and the reader, so a failed opening has to leave
    // here.
    if (!run) return std::move(run).failure();

    const std::uint64_t d = config.embedding_length, k = config.conv_kernel_size;
    WeightPlacement<AE> place(run, *rt->arena, rt->loaded.get(), false, {});
    // An arena tensor filled from the pack's `name` (`dims`) once every tensor exists.
    auto declared = [&](const char* label, std::string name, std::vector<std::uint64_t> dims, bool kernel, auto&& make) {
        ggml_tensor* t = run.take(make, [label](const auto& e) { return audiotok_construction(label, e); });
        // The queued lambda owns its name and dims because those parameters are gone once declared
        // returns. It refers to rt, reader and run by reference, so the queue must be run before
        // this function ends.
        place.later([&, t, name = std::move(name), dims = std::move(dims), kernel] {
            run.then([&] { return audiotok_upload(*rt->arena, *reader, t, name, dims, kernel); });
        });
        return t;
    };
    auto vector = [&](const char* label, std::string name, std::uint64_t n) {
        return declared(label, std::move(name), {n}, false, [&] { return arena_new_tensor_1d_f32(*rt->arena, n, label); });
    };
    // The tensor is [1, n] so that the bias broadcasts along the length of a [length, channels]
    // convolution output, while the pack's entry is still read as a plain vector of n values.
    auto row = [&](const char* label, std::string name, std::uint64_t n) {
        return declared(label, std::move(name), {n}, false, [&] { return arena_new_tensor_2d_f32(*rt->arena, 1, n, label); });
    };
    // The shape is [width, input channels, output channels], the order ggml expects of a 1-D
    // convolution kernel. The output count is d for all three kernels.
    auto kernel = [&](const char* label, std::string name, std::uint64_t width, std::uint64_t in) {
        return declared(label, std::move(name), {width, in, d}, true, [&] { return arena_new_tensor_3d_f16(*rt->arena, width, in, d, label); });
    };
    // Bound matrices stay in the loaded weight set, which rt holds through a shared pointer, so
    // the tensors stored in the layers remain valid as long as the runtime does.
    auto bind = [&](const std::string& name) { return bind_loaded(run, rt->loaded.get(), name, [](const std::string& n) { return AE{AE::ZeroCopyBinding{n}}; }); };
    rt->conv1_w = kernel("audiotok_conv1_w", "audiotok.conv1.weight", k, kMimoMelBands);
    rt->conv1_b = row("audiotok_conv1_b", "audiotok.conv1.bias", d);
    rt->conv2_w = kernel("audiotok_conv2_w", "audiotok.conv2.weight", k, d);
    rt->conv2_b = row("audiotok_conv2_b", "audiotok.conv2.bias", d);
    rt->norm_w = vector("audiotok_norm_w", "audiotok.norm.weight", d);
    rt->norm_b = vector("audiotok_norm_b", "audiotok.norm.bias", d);
    // The width of 2 is fixed here and again where the planner computes t3, so the two must change
    // together.
    rt->ds_w = kernel("audiotok_ds_w", "audiotok.down_sample.weight", 2, d);
    rt->ds_b = row("audiotok_ds_zero_b", "", d);  // the pack has no down-sample bias
    rt->ds_norm_w = vector("audiotok_ds_norm_w", "audiotok.down_sample_norm.weight", d);
    rt->ds_norm_b = vector("audiotok_ds_norm_b", "audiotok.down_sample_norm.bias", d);
    for (std::uint64_t i = 0; i < config.block_count; ++i) {
        auto n = [i](const char* suffix) { return mimo_stack_tensor_name("audiotok.blk", i, suffix); };
        rt->layers.push_back({.attn_norm_w = vector("audiotok_attn_norm_w", n("attn_norm.weight"), d),
                              .attn_norm_b = vector("audiotok_attn_norm_b", n("attn_norm.bias"), d),
                              .q_w = bind(n("attn_q.weight")),
                              .q_b = vector("audiotok_attn_q_b", n("attn_q.bias"), d),
                              .k_w = bind(n("attn_k.weight")),
                              .v_w = bind(n("attn_v.weight")),
                              .v_b = vector("audiotok_attn_v_b", n("attn_v.bias"), d),
                              .out_w = bind(n("attn_out.weight")),
                              .out_b = vector("audiotok_attn_out_b", n("attn_out.bias"), d),
                              .ffn_norm_w = vector("audiotok_ffn_norm_w", n("ffn_norm.weight"), d),
                              .ffn_norm_b = vector("audiotok_ffn_norm_b", n("ffn_norm.bias"), d),
                              .up_w = bind(n("ffn_up.weight")),
                              .up_b = vector("audiotok_ffn_up_b", n("ffn_up.bias"), config.feed_forward_length),
                              .down_w = bind(n("ffn_down.weight")),
                              .down_b = vector("audiotok_ffn_down_b", n("ffn_down.bias"), d)});
    }
    // Whether codebooks is set is what a run later tests to choose between codes and hidden rows.
    if (device_resident) {
        rt->codebooks = run.value([&] { return load_mimo_rvq_codebooks(*reader, config); }, [](const auto& e) { return audiotok_execution("load host RVQ codebooks: " + e.to_string()); });
    }
    // Runs the uploads queued by declared. Each goes through run.then, so a failed upload is
    // recorded in run and reaches the caller through the result below.
    place.upload_queued();
    return std::move(run).result([&] { return std::move(rt); });
}

namespace {

// The frame counts after the stem and the down-sampling, the rotary table and the layers' positions, or
// the first refusal of the features.
struct AudiotokFrames {
    std::uint64_t t2, t3;
    RopeParams rope;
    std::vector<std::int32_t> positions;
};

// Works out every size before a graph exists, so bad input is refused without any allocation on
// the runner. Since run keeps the first failure, the order of the checks decides which message the
// caller sees.
std::expected<AudiotokFrames, AE> plan_audiotok_frames(const MimoAudiotokRuntime& rt, const MimoMelFeatures& features) {
    const MimoAudioTokenizerConfig& c = rt.config;
    FirstFailure<AE> run;
    run.refuse_if(features.frames == 0, [] { return audiotok_features_invalid("zero mel frames"); });
    // A shorter upload would leave the rest of the input unset.
    run.refuse_if(features.values.size() / kMimoMelBands < features.frames, [&] {
        return audiotok_features_invalid(fmt::format("{} mel values are fewer than {} frames of {} bands", features.values.size(), features.frames, kMimoMelBands));
    });
    // Half the kernel on each side keeps the length at stride 1 when the kernel is odd. With
    // kernel 3 and strides 1 and 2, 100 mel frames give t1 = 100 and t2 = 50.
    const std::uint64_t pad = c.conv_kernel_size / 2;
    // A failed length becomes 0 here, which would also trip the refusals below, but run already
    // holds the real cause.
    const std::uint64_t t1 = run.value([&] { return conv1d_output_length(features.frames, c.conv_kernel_size, c.conv1_stride, pad); }).value_or(0);
    const std::uint64_t t2 = run.value([&] { return conv1d_output_length(t1, c.conv_kernel_size, c.conv2_stride, pad); }).value_or(0);
    run.refuse_if(t1 == 0 || t2 == 0, [] { return audiotok_features_invalid("audio too short: produces 0 encoder frames after conv stem"); });
    // The down-sampling has no padding, so a single stem frame is shorter than the kernel and
    // gives 0. With stride 2, t2 = 50 gives 25, and 51 also gives 25 because the last frame has no
    // partner.
    const std::uint64_t t3 = run.value([&] { return conv1d_output_length(t2, 2, c.down_sample_stride, 0); }).value_or(0);
    run.refuse_if(t3 == 0, [] { return audiotok_features_invalid("audio too short: produces 0 frames after down-sample"); });
    std::uint64_t count = 0;
    // Checks that the number of hidden values, t3 rows of embedding_length, fits in 64 bits; the
    // product itself is not used further.
    run.refuse_if(__builtin_mul_overflow(t3, c.embedding_length, &count), [] { return AE{AE::Overflow{}}; });
    // The id counts layers from 1. Refusing values outside 1 to the layer count guarantees that
    // the graph's skip tensor is set before it is added.
    run.refuse_if(c.skip_layer_id == 0 || c.skip_layer_id > rt.layers.size(), [] { return audiotok_execution("skip_layer_id was never reached (n_layers too small)"); });
    const auto rope = run.value([&] { return nn::llm_rope_params(c.head_dim, t2, c.rope_freq_base); },
                                [](const auto& e) { return audiotok_construction("audiotok_rope_params", e); });
    if (!run) return std::move(run).failure();
    std::vector<std::int32_t> pos(t2);
    std::iota(pos.begin(), pos.end(), 0);
    return AudiotokFrames{t2, t3, *rope, std::move(pos)};
}

}  // namespace

std::expected<MimoAudiotokOutput, AE> run_mimo_audiotok_encoder(MimoAudiotokRuntime& rt, const MimoMelFeatures& features) {
    const MimoAudioTokenizerConfig& c = rt.config;
    auto planned = plan_audiotok_frames(rt, features);
    if (!planned) return std::unexpected(std::move(planned.error()));
    // The padding has to equal the one used in planning, or the real convolution lengths would
    // differ from t2 and t3.
    const std::uint64_t pad = c.conv_kernel_size / 2, t2 = planned->t2, t3 = planned->t3;
    auto computed = nn::compute_graph_once(*rt.runner, [&](GraphBuilder& b) {
        // With frames as the first, fastest-moving dimension, the mel-major values can be uploaded
        // as they are, without a transpose.
        ggml_tensor* mel = nn::declare_input(b, GGML_TYPE_F32, {features.frames, kMimoMelBands}, "audiotok_mel", "audiotok_mel", "audiotok_mel_input");
        ggml_tensor* stem1 = conv_bias_activation(b, ConvKind::Conv1d, rt.conv1_w, mel, {c.conv1_stride, 1, pad, 0, 1, 1}, rt.conv1_b, kGeluErf, kConv1);
        ggml_tensor* stem2 = conv_bias_activation(b, ConvKind::Conv1d, rt.conv2_w, stem1, {c.conv2_stride, 1, pad, 0, 1, 1}, rt.conv2_b, kGeluErf, kConv2);
        ggml_tensor* x = swapped(b, stem2, "audiotok_seq_permute", "audiotok_seq_cont", "audiotok_seq_reshape");
        ggml_tensor* positions = nn::declare_input(b, GGML_TYPE_I32, {t2}, "audiotok_positions", "audiotok_positions", "audiotok_positions_input");
        ggml_tensor* skip = nullptr;
        for (std::size_t i = 0; i < rt.layers.size(); ++i) {
            x = build_mimo_audiotok_layer(b, x, rt.layers[i], positions, planned->rope, t2, c);
            // For skip_layer_id 3 this keeps the output of index 2. If it names the last layer,
            // skip and x are the same tensor and the sum below doubles it.
            if (i + 1 == c.skip_layer_id) skip = x;
        }
        ggml_tensor* normed = nn::layer_norm(b, b.add(x, skip, "audiotok_skip_add"), kNormEpsilon, rt.norm_w, rt.norm_b, kFinalNorm);
        // Back to [length, channels] for the down-sampling convolution; its result is swapped once
        // more for the last norm, which works over the channels.
        ggml_tensor* timed = swapped(b, normed, "audiotok_ds_permute_in", "audiotok_ds_cont_in", "audiotok_ds_reshape_in");
        ggml_tensor* down = conv_bias_activation(b, ConvKind::Conv1d, rt.ds_w, timed, {.s0 = c.down_sample_stride}, rt.ds_b, kGeluErf, kDownSample);
        ggml_tensor* out = nn::layer_norm(b, swapped(b, down, "audiotok_ds_permute_out", "audiotok_ds_cont_out", "audiotok_ds_reshape_out"), kNormEpsilon,
                                          rt.ds_norm_w, rt.ds_norm_b, kDownSampleNorm);
        // Allocated before the uploads, so an allocation failure is not reported as a failed upload.
        return nn::GraphOnce{.outputs = {out}, .uploads = {{mel, features.values, "audiotok_mel", "audiotok_mel_upload"}},
                             .result_label = "audiotok_output", .prepare_label = "audiotok_prepare_outputs",
                             .index_uploads = {{positions, planned->positions, "audiotok_positions", "audiotok_positions_upload"}}};
    });
    if (!computed) return std::unexpected(mimo_graph_failure<AE>(computed.error()));
    // The single graph output is labelled with the planned t3, so the rows are only described
    // correctly while planning and graph agree on the lengths.
    MimoHiddenRows hidden{computed->next(), t3, c.embedding_length};
    // Without codebooks the hidden rows are the result, and quantising them is left to the caller.
    if (!rt.codebooks) return hidden;
    auto codes = encode_mimo_rvq(*rt.codebooks, hidden.values, hidden.frames);
    if (!codes) return std::unexpected(audiotok_execution(codes.error().to_string()));
    return std::move(*codes);
}

}  // namespace vestral::models::mimo_asr
