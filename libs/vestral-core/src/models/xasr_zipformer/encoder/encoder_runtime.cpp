#include "models/xasr_zipformer/encoder/encoder_runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "execution/loaded_weight_set.h"
#include "execution/weight_placement.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_options.h"
#include "models/xasr_zipformer/encoder/host_inputs.h"
#include "models/xasr_zipformer/encoder/layer_graph.h"
#include "models/xasr_zipformer/encoder/profile.h"
#include "nn/conv_stem.h"
#include "nn/linear.h"
#include "nn/graph_run.h"

namespace vestral::models::xasr_zipformer {

using namespace ggml_runtime;

namespace {

constexpr std::uint64_t kEmbedCacheFrames = 3;
constexpr std::size_t kEmbedCacheInput = 1;  // the graph's input after the features
constexpr std::array<const char*, 3> kEmbedFlatten = {"xasr_embed_flatten", "xasr_embed_flatten", "xasr_embed_flatten"};  // permute, copy, reshape
constexpr std::uint64_t kChunkGraphNodes = 16384;  // the runner holds at least as many

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// The convolution `name` (its ".weight" and ".bias") over x; a kernel that does not fit the
// window is refused as the embed's geometry, before the convolution would fail to allocate.
ggml_tensor* conv_with_bias(GraphBuilder& b, const XasrBoundTensors& bound, const std::string& name, ggml_tensor* x, const Conv2dParams& params,
                            bool depthwise, const char* label) {
    ggml_tensor* kernel = bound(name + ".weight");
    const bool fits = ne(x, 0) + 2 * params.p0 >= ne(kernel, 0) && ne(x, 1) + 2 * params.p1 >= ne(kernel, 1);
    if (b && !fits) b.refuse("encoder_embed_alloc", "xasr conv2d kernel exceeds padded input");
    return nn::conv_stem_stage(b, x, kernel, bound(name + ".bias"), {depthwise, params, label, label, nullptr, label});
}

// Feature rows [80, T] → [W·C, E], E = (T - 7) / 2 - 3, before the output projection. `cache`
// [W, 3, C, 1] comes in as the chunk before's new cache, or none to take it from the graph's input,
// and leaves as this window's.
ggml_tensor* embed(GraphBuilder& b, XasrGraphInputs& in, const XasrBoundTensors& bound, ggml_tensor* features, ggml_tensor*& cache) {
    ggml_tensor* x = b.reshape_4d(features, ne(features, 0), ne(features, 1), 1, 1, "xasr_embed_features");
    const std::pair<const char*, Conv2dParams> convs[] = {{"encoder_embed.conv.0", {.s0 = 1, .s1 = 1, .p0 = 1, .p1 = 0}},
                                                          {"encoder_embed.conv.4", {.s0 = 2, .s1 = 2}}, {"encoder_embed.conv.7", {.s0 = 2, .s1 = 1}}};
    for (const auto& [name, p] : convs) x = xasr_swoosh_r(b, conv_with_bias(b, bound, name, x, p, false, "xasr_embed_conv"), "xasr_embed_conv_swoosh_r");
    const std::uint64_t fw = ne(x, 0), frames = ne(x, 1), channels = ne(x, 2);
    const std::uint64_t cache_size = fw * kEmbedCacheFrames * channels;
    if (frames <= kEmbedCacheFrames) b.refuse("encoder_embed_alloc", "xasr encoder embed subsampled frames must exceed cache frames");
    const std::uint64_t out_frames = frames - kEmbedCacheFrames, row = fw * sizeof(float);
    ggml_tensor* y = b.cont(x, "xasr_embed_state");
    ggml_tensor* bypass = b.cont(b.view_4d(y, fw, out_frames, channels, 1, row, y->nb[2], y->nb[3], 0, "xasr_embed_bypass"), "xasr_embed_bypass");
    if (!cache) cache = in.add(b, {fw, kEmbedCacheFrames, channels, 1}, std::vector<float>(cache_size, 0.0f), "xasr_embed_cache");
    if (b && static_cast<std::uint64_t>(ggml_nelements(cache)) != cache_size) b.refuse("xasr_embed_cache", "xasr encoder embed cache count mismatch");
    ggml_tensor* joined = b.concat(cache, y, 1, "xasr_embed_concat");
    // The rows the bypass ends with: the next window's first subsampled frame follows them.
    ggml_tensor* tail = b.view_4d(joined, fw, kEmbedCacheFrames, channels, 1, row, joined->nb[2], joined->nb[3], out_frames * row, "xasr_embed_new_cache");
    cache = b.cont(tail, "xasr_embed_new_cache");
    const std::string convnext = "encoder_embed.convnext.";
    ggml_tensor* d = conv_with_bias(b, bound, convnext + "depthwise_conv", joined, {.s0 = 1, .s1 = 1, .p0 = 3, .p1 = 0}, true, "xasr_embed_convnext_depthwise");
    ggml_tensor* p1 = conv_with_bias(b, bound, convnext + "pointwise_conv1", d, {}, false, "xasr_embed_convnext_pointwise1");
    ggml_tensor* act = xasr_swoosh_l(b, p1, "xasr_embed_convnext_swoosh_l");
    ggml_tensor* p2 = conv_with_bias(b, bound, convnext + "pointwise_conv2", act, {}, false, "xasr_embed_convnext_pointwise2");
    return nn::flatten_channels(b, b.add(bypass, p2, "xasr_embed_convnext_residual"), fw * channels, out_frames, kEmbedFlatten);
}

// The embed's per-frame output projection and norm, [W·C, E] → [D, E]: once over every chunk's frames.
ggml_tensor* embed_out(GraphBuilder& b, const XasrBoundTensors& bound, const XasrEncoderWeights& w, ggml_tensor* flat) {
    ggml_tensor* o = bound.linear("encoder_embed.out", flat, "xasr_embed_out");
    if (w.embed_out_norm_log_scale.empty()) {
        b.refuse("encoder_embed_alloc", "xasr encoder embed out_norm_log_scale must not be empty");
        return o;
    }
    return build_xasr_bias_norm(b, o, bound("encoder_embed.out_norm.bias"), w.embed_out_norm_log_scale.front());
}

// The first `width` channels of each frame, zero channels appended when it is wider.
ggml_tensor* convert_width(GraphBuilder& b, XasrGraphInputs& in, ggml_tensor* x, std::uint64_t width, const char* label) {
    const std::uint64_t c = ne(x, 0), t = ne(x, 1);
    if (c == width || !b) return x;
    if (c < width) return b.concat(x, in.add(b, {width - c, t}, std::vector<float>((width - c) * t, 0.0f), "xasr_down_ch_pad"), 0, label);
    return xasr_columns(b, x, 0, width, label);
}

struct Downsampled {
    ggml_tensor* bypass;  // the converted, zero-padded input [D, f·⌈T/f⌉]
    ggml_tensor* output;  // [D, ⌈T/f⌉]
};

// out[:, t] = Σ_k softmax(w)[k] · bypass[:, t·f + k], each of the `chunks` chunks padded to a
// multiple of f; w holds f weights. Every step reports as the downsample's `stage`.
Downsampled downsample(GraphBuilder& b, XasrGraphInputs& in, ggml_tensor* x, std::uint64_t width, std::span<const float> bias, std::uint64_t f,
                       std::uint64_t chunks, const char* stage) {
    const std::uint64_t all = ne(x, 1), t = all / chunks;
    auto weights = xasr_softmax_weights(bias);
    if (f == 0 || t == 0 || t * chunks != all) b.refuse(stage, "xasr downsample dimensions must be positive");
    if (bias.size() != f) b.refuse(stage, "xasr downsample weights length must match factor");
    if (!weights) b.refuse(stage, weights.error());
    if (!b) return {x, x};  // the steps below divide by the factor and read its weights
    const std::uint64_t out = chunks * ceil_div(t, f), padded = ceil_div(t, f) * f;
    ggml_tensor* bypass = convert_width(b, in, x, width, stage);
    if (padded > t) {
        ggml_tensor* pad = in.add(b, {width, padded - t, chunks}, std::vector<float>(width * (padded - t) * chunks, 0.0f), "xasr_down_fr_pad");
        bypass = b.reshape_2d(b.concat(b.reshape_3d(bypass, width, t, chunks, stage), pad, 1, stage), width, padded * chunks, stage);
    }
    ggml_tensor* sum = nullptr;
    for (std::uint64_t k = 0; k < f; ++k) {
        ggml_tensor* scaled = b.scale(b.cont(b.view_2d(bypass, width, out, f * bypass->nb[1], k * bypass->nb[1], stage), stage), (*weights)[k], stage);
        sum = sum ? b.add(sum, scaled, stage) : scaled;
    }
    return {bypass, sum};
}

// Every frame repeated f times.
ggml_tensor* upsample(GraphBuilder& b, ggml_tensor* x, std::uint64_t f) {
    constexpr const char* kStage = "full_encoder_upsample_graph";
    const std::uint64_t c = ne(x, 0), t = ne(x, 1);
    ggml_tensor* repeated = b.repeat_4d(b.reshape_3d(x, c, 1, t, kStage), c, f, t, 1, kStage);
    return b.reshape_2d(repeated, c, f * t, kStage);
}

ggml_tensor* channel_slice(GraphBuilder& b, ggml_tensor* x, std::uint64_t first, std::uint64_t end, const char* label) {
    if (end > ne(x, 0)) b.refuse(label, "xasr graph slice range exceeds input dimension");
    return xasr_columns(b, x, first, end - first, label);
}

// All of `t` read back.
OutputRequest whole(ggml_tensor* t) { return {t, static_cast<std::uint64_t>(ggml_nelements(t))}; }

// The layer's new caches copied into a bank's tensors by the graph itself.
void write_bank_caches(GraphBuilder& b, const XasrLayerOutput& layer, const XasrLayerCacheTensors& bank) {
    constexpr const char* L = "xasr_resident_cache_write";
    for (std::size_t c = 0; c < kXasrLayerCaches; ++c) b.expand_first(b.cpy(b.contiguous(layer.caches[c], L), bank[c], L), L);
}

}  // namespace

GraphRunnerOptions xasr_runtime_graph_options(GraphBackendKind lane) {
    GraphRunnerOptions options = resolved_runner_options(lane, {});
    options.node_capacity = std::max(options.node_capacity, kChunkGraphNodes);
    graph_context_bytes_stored(options, options.node_capacity);
    if (options.backend_kind == GraphBackendKind::Cpu) redefault_cpu_threads(options, CpuThreadShare::Narrow);
    return options;
}

namespace {

// The labels of a chunk graph's own steps, by where its layers' caches live.
struct ChunkStages {
    const char *session, *prepare, *compute;
};

const ChunkStages& chunk_stages(bool resident) {
    static constexpr ChunkStages kHost{"full_encoder_persistent_session", "full_encoder_prepare_outputs", "full_encoder_compute"};
    static constexpr ChunkStages kResident{"resident_encoder_persistent_session", "resident_encoder_prepare_output", "resident_encoder_compute"};
    return resident ? kResident : kHost;
}

// A device bank's names of a layer's six caches.
constexpr const char* kCacheNames[kXasrLayerCaches] = {"xasr_resident_cached_key",  "xasr_resident_cached_nonlin", "xasr_resident_cached_val1",
                                                       "xasr_resident_cached_val2", "xasr_resident_cached_conv1",  "xasr_resident_cached_conv2"};

std::unexpected<GgmlCpuGraphError> refused(const char* reason) { return std::unexpected(graph_error::unsupported(reason)); }

std::expected<XasrResidentCacheArena, GgmlCpuGraphError> build_xasr_resident_cache_arena(GgmlGraphRunner& runner, const XasrZipformerMetadata& m,
                                                                                        const XasrEncoderWeights& weights) {
    const std::uint64_t layers = m.total_layers();
    std::uint64_t tensors = 0;
    if (layers >= (1ull << 63) || __builtin_mul_overflow(layers, 12, &tensors) || __builtin_add_overflow(tensors, 32, &tensors)) {
        return refused("xasr resident cache metadata context size overflows");
    }
    std::vector<XasrLayerCacheShape> shapes;
    for (std::size_t s = 0; s < weights.stacks.size(); ++s) {
        if (s >= m.left_context_len.size()) return refused("xasr resident cache metadata is missing left context");
        if (s >= m.num_heads.size()) return refused("xasr resident cache metadata is missing head count");
        if (s >= m.query_head_dims.size()) return refused("xasr resident cache metadata is missing query head dimension");
        std::uint64_t query = 0;
        if (__builtin_mul_overflow(m.num_heads[s], m.query_head_dims[s], &query)) return refused("xasr resident cache query dimension overflows");
        const XasrEncoderStackWeights& stack = weights.stacks[s];
        for (const XasrEncoderLayerWeights& layer : stack.layers) {
            if (layer.conv_module1.chunkwise_conv.weight.dims.empty() || layer.conv_module2.chunkwise_conv.weight.dims.empty()) {
                return refused("xasr convolution chunk kernel must have rank >= 1");
            }
            shapes.push_back(xasr_layer_cache_shape(layer, {.channels = stack.encoder_dim, .left = m.left_context_len[s], .heads = m.num_heads[s],
                                                            .query_dim = m.query_head_dims[s]}));
        }
    }
    if (shapes.size() != layers) return refused("xasr resident cache layer count does not match metadata");
    auto arena = create_static_tensor_arena_context(runner, graph_context_bytes(tensors));
    if (!arena) return std::unexpected(std::move(arena.error()));
    XasrResidentCacheArena out{std::move(*arena), {}};
    for (auto& bank : out.banks) {
        for (const XasrLayerCacheShape& shape : shapes) {
            XasrLayerCacheTensors layer{};
            for (std::size_t c = 0; c < kXasrLayerCaches; ++c) {
                auto t = arena_new_tensor_2d_f32(out.arena, shape[c][0], shape[c][1], kCacheNames[c]);
                if (!t) return std::unexpected(std::move(t.error()));
                layer[c] = *t;
            }
            bank.push_back(layer);
        }
    }
    if (auto ok = allocate_static_arena_tensor(out.arena); !ok) return std::unexpected(std::move(ok.error()));
    return out;
}

// Zeroes bank 0, where a new stream starts.
std::expected<void, GgmlCpuGraphError> reset_xasr_resident_caches(XasrResidentCacheArena& caches) {
    for (const XasrLayerCacheTensors& layer : caches.banks[0]) {
        for (std::size_t c = 0; c < kXasrLayerCaches; ++c) {
            const std::vector<float> zeros(static_cast<std::size_t>(ggml_nelements(layer[c])), 0.0f);
            if (auto ok = upload_static_f32(caches.arena, layer[c], zeros, kCacheNames[c]); !ok) return ok;
        }
    }
    return {};
}

std::unexpected<std::string> graph_failure(const LabelledGraphError& e) {
    return std::unexpected(fmt::format("xasr encoder GGML backend failed at {}: {}", e.label, e.error.to_string()));
}

std::unexpected<std::string> shape_error(std::string_view text) { return std::unexpected(fmt::format("xasr encoder graph shape error: {}", text)); }

}  // namespace

std::expected<std::unique_ptr<XasrEncoderRuntime>, std::string> build_xasr_encoder_runtime(const RuntimeSource& source, const GgufTensorReader& reader,
                                                                                        const XasrZipformerMetadata& metadata, GraphBackendKind placement) {
    auto rt = std::make_unique<XasrEncoderRuntime>();
    rt->metadata = metadata;
    FirstFailure<std::string> run;
    rt->weights = run.then([&] { return load_xasr_encoder_weights(reader, metadata); }, &fmt_xasr_weight_error);
    const GraphRunnerOptions options = xasr_runtime_graph_options(placement);
    const auto failed = [](const char* stage, const GgmlCpuGraphError& e) { return graph_failure({stage, e}).error(); };
    rt->resident = options.backend_kind == GraphBackendKind::Gpu && !options.use_scheduler;
    open_weight_runner(run, rt->runner, rt->loaded, options, &source, failed, "encoder_weight_load",
                       rt->resident ? "resident_encoder_runner_init" : "full_encoder_runner_init");
    return std::move(run).result(std::move(rt));
}

namespace {

// A refusal of the encoder's own, unless a graph step failed before it.
std::unexpected<std::string> graph_shape_error(const GraphBuilder& b, std::string_view text) {
    if (!b) return graph_failure(b.status().error());
    return shape_error(text);
}

// Why stack `s` of the weights cannot be built: missing, a factor stack 0 or the downsampling cannot
// take, or no downsample bias where it is needed.
std::optional<std::string> stack_refusal(const XasrEncoderWeights& w, std::uint64_t s) {
    if (s >= w.stacks.size()) return fmt::format("encoder weights missing stack{}", s);
    const std::uint64_t f = w.stacks[s].downsampling_factor;
    if (f == 0) return fmt::format("stack{} downsampling factor must be > 0", s);
    if (s == 0 && f != 1) return fmt::format("stack0 contract drift: downsampling_factor={}", f);
    if (s > 0 && !w.stacks[s].downsample_bias) return fmt::format("stack{} missing downsample bias", s);
    return std::nullopt;
}

// The banks a resident chunk graph reads its layers' caches from and writes their new caches to.
struct CacheBanks {
    const std::vector<XasrLayerCacheTensors>& source;
    const std::vector<XasrLayerCacheTensors>& write;
};

// The chunk graph of `chunks` consecutive windows of `rows` rows; its inputs hold zeros for every
// cache until a chunk fills them, or, given banks, its layers read and write the banks' caches on
// the device. Each window has its own embed convolutions, chained through the embed cache; the
// embed's projection and the layers take all chunks' frames at once, so each weight is read once
// for all of them.
std::expected<XasrEncoderGraph, std::string> build_chunk_graph(XasrEncoderRuntime& rt, std::uint64_t rows, bool with_taps,
                                                               const CacheBanks* banks = nullptr, std::uint64_t chunks = 1) {
    const XasrZipformerMetadata& m = rt.metadata;
    const std::uint64_t columns = m.feature_dim;
    const ChunkStages& stages = chunk_stages(banks != nullptr);
    auto session = open_persistent_graph_context(*rt.runner, graph_context_bytes(kChunkGraphNodes), kChunkGraphNodes, false);
    if (!session) return graph_failure({stages.session, session.error()});
    XasrEncoderGraph built{std::move(*session), {}, {}, {}, {}, rows, 0, 0, with_taps, chunks, 0, banks != nullptr};
    GraphBuilder b(built.session.graph());
    XasrGraphInputs& in = built.inputs;
    const XasrBoundTensors bound{b, *rt.loaded};
    ggml_tensor* features = in.add(b, {columns, rows * chunks}, std::vector<float>(rows * chunks * columns), "xasr_embed_features");
    ggml_tensor *x = nullptr, *embed_cache = nullptr;
    for (std::uint64_t j = 0; j < chunks; ++j) {
        ggml_tensor* window = chunks > 1 ? b.view_2d(features, columns, rows, features->nb[1], j * rows * features->nb[1], "xasr_embed_features") : features;
        ggml_tensor* embedded = embed(b, in, bound, window, embed_cache);
        x = x ? b.concat(x, embedded, 1, "xasr_embed_chunks") : embedded;
    }
    x = embed_out(b, bound, rt.weights, x);
    // The embed rows enter stack 0 as they are.
    if (rt.weights.stacks.empty()) return graph_shape_error(b, "encoder weights do not include stack0");
    if (b && ne(x, 0) != rt.weights.stacks[0].encoder_dim) {
        return graph_shape_error(b, fmt::format("full encoder input dim {} does not match stack0 dim {}", ne(x, 0), rt.weights.stacks[0].encoder_dim));
    }
    std::vector<OutputRequest>& requests = built.requests;
    requests = {{}, whole(embed_cache)};  // the output goes first, once it is built
    if (with_taps) requests.push_back(whole(x));
    ggml_tensor *stack3_tail = nullptr, *stack4_tail = nullptr;
    std::uint64_t layer_index = 0;
    for (std::uint64_t s = 0; s < m.num_stacks; ++s) {
        if (auto refusal = stack_refusal(rt.weights, s)) return graph_shape_error(b, *refusal);
        const XasrEncoderStackWeights& stack = rt.weights.stacks[s];
        const std::uint64_t f = stack.downsampling_factor, d = stack.encoder_dim;
        const Downsampled down = s > 0 ? downsample(b, in, x, d, *stack.downsample_bias, f, chunks, "full_encoder_downsample_graph") : Downsampled{x, x};
        x = down.output;
        for (std::uint64_t l = 0; l < stack.layers.size(); ++l, ++layer_index) {
            // The valid left context is the window's row count at every chunk, at each stack's own rate.
            const XasrLayerGeometry geo{d, ne(x, 1) / chunks, m.left_context_len[s], m.num_heads[s], m.query_head_dims[s], ceil_div(rows, f), chunks};
            const std::size_t first_input = in.pending.size();
            if (banks && (layer_index >= banks->source.size() || layer_index >= banks->write.size())) {
                return graph_shape_error(b, "xasr resident cache write bank is missing a layer");
            }
            const XasrLayerOutput layer = build_xasr_layer_graph(b, in, bound, stack.layers[l], xasr_layer_prefix(s, l), geo, x,
                                                                 banks ? &banks->source[layer_index] : nullptr);
            x = layer.output;
            if (with_taps) requests.push_back(whole(x));
            if (banks) {
                write_bank_caches(b, layer, banks->write[layer_index]);
                continue;
            }
            for (std::size_t c = 0; c < kXasrLayerCaches; ++c) built.layer_caches.push_back(first_input + c);  // the layer adds its caches first
            built.cache_requests.push_back(requests.size());
            for (std::size_t c = 0; c < kXasrLayerCaches; ++c) requests.push_back(whole(layer.caches[c]));
        }
        if (s > 0) {
            ggml_tensor* scale = bound(fmt::format("encoder.encoders.{}.out_combiner.bypass_scale", s));
            x = build_xasr_bypass(b, down.bypass, upsample(b, x, f), scale, "full_encoder_out_combiner_graph");
        }
        // The published six-stack layout widens its output with the tails of stacks 3 and 4.
        if (s == 3) stack3_tail = channel_slice(b, x, 512, 768, "full_encoder_stack3_tail_graph");
        if (s == 4) stack4_tail = channel_slice(b, x, 256, 512, "full_encoder_stack4_tail_graph");
    }
    const std::uint64_t width = m.max_encoder_dim();
    if (b && ne(x, 0) == 256 && width == 768) {
        if (!stack4_tail) return graph_shape_error(b, "full encoder final concat missing stack4 tail");
        if (!stack3_tail) return graph_shape_error(b, "full encoder final concat missing stack3 tail");
        x = b.concat(b.concat(x, stack4_tail, 0, "full_encoder_final_concat_stack4"), stack3_tail, 0, "full_encoder_final_concat_stack3");
    }
    const std::span<const float> output_bias = rt.weights.downsample_output_bias;
    const Downsampled out = downsample(b, in, x, width, output_bias, output_bias.size(), chunks, "full_encoder_output_downsample_graph");
    built.frames = ne(out.output, 1);
    built.width = width;
    requests[0] = {out.output, built.frames * width};
    // Allocated once: every later compute of the graph reuses it.
    nn::place_outputs(b, requests, {"full_encoder_set_output", "full_encoder_set_output", stages.prepare}, {}, true);
    if (auto ok = b.status(); !ok) return graph_failure(ok.error());
    return built;
}

// A cache input's values for the next chunk: `from`'s, or zeros when none; refused by the input's
// name when the counts differ.
std::expected<void, std::string> refill(XasrGraphInputs::Pending& input, const std::vector<float>* from) {
    if (from && from->size() != input.values.size()) {
        return shape_error(fmt::format("{} has {} cache values, expected {}", input.name, from->size(), input.values.size()));
    }
    if (from) input.values = *from;
    else std::fill(input.values.begin(), input.values.end(), 0.0f);
    return {};
}

bool poisoned(const XasrEncoderGraph& graph) { return graph.session.graph().poisoned || graph.session.graph().scheduler_poisoned(); }

// The frame counts every profile line of a chunk graph begins with; formatted only for a line
// that is written.
std::string frames_detail(const XasrEncoderGraph& graph) { return fmt::format("frames={} output_frames={}", graph.rows * graph.chunks, graph.frames); }

// The line of a whole chunk; a graph on a device bank reads no caches back.
void profile_total(const XasrProfileStart& start, const XasrEncoderGraph& graph) {
    if (start) xasr_profile_stage("encoder_graph_total", start, fmt::format("{} capture_caches={}", frames_detail(graph), !graph.resident));
}

// The embed cache and the layers' caches that travel through the host into the graph's inputs:
// the stream's, or zeros when none. Nothing is uploaded yet, so a refusal leaves the graph sound.
std::expected<void, std::string> fill_caches(XasrEncoderGraph& graph, const std::vector<float>* embed_cache, const std::vector<XasrLayerCaches>* layers) {
    std::vector<XasrGraphInputs::Pending>& pending = graph.inputs.pending;
    if (auto ok = refill(pending[kEmbedCacheInput], embed_cache); !ok) return ok;
    for (std::size_t i = 0; i < graph.layer_caches.size(); ++i) {
        const std::vector<float>* from = layers ? &(*layers)[i / kXasrLayerCaches][i % kXasrLayerCaches] : nullptr;
        if (auto ok = refill(pending[graph.layer_caches[i]], from); !ok) return ok;
    }
    return {};
}

// The window into the graph's input, every input up, and the graph computed; the outputs in the
// order of its requests.
std::expected<std::vector<std::vector<float>>, std::string> compute_chunk(XasrEncoderGraph& graph, std::span<const float> window,
                                                                         std::uint64_t layers) {
    std::vector<XasrGraphInputs::Pending>& pending = graph.inputs.pending;
    pending[0].values.assign(window.begin(), window.end());
    RunnerGraph& g = graph.session.graph();
    const XasrProfileStart upload_start = xasr_profile_start();
    const bool statics = graph.static_uploads == 0;
    // The first upload sends every input; later ones only those a chunk changes.
    constexpr std::size_t kFeatures[] = {0};
    if (auto ok = graph.inputs.upload(g, kFeatures); !ok) return graph_failure({"encoder_embed_upload_features", ok.error()});
    std::vector<std::size_t> changing{kEmbedCacheInput};
    changing.insert(changing.end(), graph.layer_caches.begin(), graph.layer_caches.end());
    if (statics) {
        changing.resize(pending.size() - 1);
        std::iota(changing.begin(), changing.end(), std::size_t{1});
    }
    if (auto ok = graph.inputs.upload(g, changing); !ok) return graph_failure({"stack0_layer_upload", ok.error()});
    graph.static_uploads += statics ? 1 : 0;
    if (upload_start) {
        xasr_profile_stage("encoder_graph_upload", upload_start,
                           fmt::format("{} output_specs={} layers={} static={}", frames_detail(graph), graph.requests.size(), layers, statics));
    }
    const XasrProfileStart compute_start = xasr_profile_start();
    auto computed = compute_graph_outputs_f32(g, graph.requests);
    if (!computed) return graph_failure({chunk_stages(graph.resident).compute, computed.error()});
    if (compute_start) xasr_profile_stage("encoder_graph_compute", compute_start, fmt::format("{} output_specs={}", frames_detail(graph), graph.requests.size()));
    return std::move(computed->values);
}

// The arena and both bank graphs for windows of `rows` rows.
std::expected<XasrResidentEncoderState, std::string> build_resident_state(XasrEncoderRuntime& rt, std::uint64_t rows) {
    auto caches = build_xasr_resident_cache_arena(*rt.runner, rt.metadata, rt.weights);
    if (!caches) return graph_failure({"resident_encoder_cache_arena_init", caches.error()});
    XasrResidentEncoderState state{std::move(*caches), {}, rows};
    for (std::size_t b = 0; b < 2; ++b) {
        const CacheBanks banks{state.caches.banks[b], state.caches.banks[1 - b]};
        auto built = build_chunk_graph(rt, rows, false, &banks);
        if (!built) return std::unexpected(std::move(built.error()));
        state.graphs[b].emplace(std::move(*built));
        ++rt.graph_builds;
    }
    return state;
}

// One hop of a stream on the device: a new stream (no generation yet) takes the zeroed bank 0;
// a continuing one must present the hop the last chunk handed it.
std::expected<XasrEncoderChunk, std::string> run_resident_chunk(XasrEncoderRuntime& rt, std::span<const float> window, std::uint64_t rows,
                                                                const XasrEncoderStreamState* previous, bool moved) {
    const bool continuing = previous && previous->generation;
    std::uint64_t generation = 0, hop = 0;
    if (continuing) {
        if (moved) return shape_error("xasr device-resident encoder state cannot migrate between threads");
        if (!previous->hop) return shape_error("xasr resident encoder state is missing its hop token");
        generation = *previous->generation;
        hop = *previous->hop;
    } else {
        if (rt.next_generation == UINT64_MAX) return shape_error("xasr resident encoder generation overflowed");
        generation = rt.next_generation++;
    }
    const XasrProfileStart total_start = xasr_profile_start();
    XasrResidentEncoderState* state = rt.resident_state ? &*rt.resident_state : nullptr;
    if (state && state->rows != rows && continuing) return shape_error("xasr resident encoder geometry changed within one generation");
    if (!state || state->rows != rows || poisoned(*state->graphs[0]) || poisoned(*state->graphs[1])) {
        rt.resident_state.reset();
        auto built = build_resident_state(rt, rows);
        if (!built) return std::unexpected(std::move(built.error()));
        state = &rt.resident_state.emplace(std::move(*built));
    }
    // From here a failure leaves nothing on the device a stream could continue from.
    auto lost = [&](std::string text) {
        rt.resident_state.reset();
        return std::unexpected(std::move(text));
    };
    if (hop == UINT64_MAX) return lost("xasr encoder graph shape error: xasr resident encoder hop token overflowed");
    if (!continuing) {
        if (auto ok = reset_xasr_resident_caches(state->caches); !ok) {
            return lost(fmt::format("xasr encoder GGML backend failed at resident_encoder_cache_reset: {}", ok.error().to_string()));
        }
        state->generation_active = true;
        state->generation = generation;
        state->active_bank = 0;
        state->expected_hop = 0;
    } else if (!state->generation_active) {
        return lost("xasr encoder graph shape error: xasr resident encoder generation lost its device state");
    } else if (generation != state->generation) {
        return lost("xasr encoder graph shape error: xasr resident encoder generations cannot interleave on one actor");
    } else if (hop != state->expected_hop) {
        return lost("xasr encoder graph shape error: xasr resident encoder hop token is stale or out of order");
    } else if (state->active_bank >= 2) {
        return lost("xasr encoder graph shape error: xasr resident encoder active bank is invalid");
    }
    XasrEncoderGraph& graph = *state->graphs[state->active_bank];
    if (auto ok = fill_caches(graph, continuing ? &previous->embed_cache : nullptr, nullptr); !ok) return lost(std::move(ok.error()));
    auto values = compute_chunk(graph, window, rt.metadata.total_layers());
    if (!values) return lost(std::move(values.error()));
    profile_total(total_start, graph);
    state->active_bank = 1 - state->active_bank;
    state->expected_hop = hop + 1;
    return XasrEncoderChunk{std::move((*values)[0]), graph.frames, graph.width, {std::move((*values)[1]), {}, generation, hop + 1}, {}};
}

}  // namespace

std::expected<XasrEncoderChunk, std::string> run_xasr_encoder_chunk(XasrEncoderRuntime& rt, std::span<const float> window, std::uint64_t rows,
                                                                   const XasrEncoderStreamState* previous, bool with_taps, std::uint64_t chunks) {
    const XasrZipformerMetadata& m = rt.metadata;
    const std::uint64_t columns = m.feature_dim;
    // The windows of several chunks count as one window of all their rows.
    constexpr const char* kFeatureInput = "encoder embed feature input";
    std::uint64_t frames = 0, count = 0;
    if (__builtin_mul_overflow(chunks, rows, &frames) || __builtin_mul_overflow(frames, columns, &count)) {
        return shape_error(fmt::format("{} shape overflows", kFeatureInput));
    }
    if (chunks == 0 || rows == 0 || window.size() != count) {
        return shape_error(fmt::format("{} has {} values, expected {}x{}={}", kFeatureInput, window.size(), frames, columns, count));
    }
    // The device banks hold one chunk's caches: a stream kept there goes one chunk at a time.
    if (chunks > 1 && rt.resident) return shape_error("batched chunks need the host runner");
    // Device state is not carried over to another thread: it is built again there.
    const std::thread::id thread = std::this_thread::get_id();
    const bool moved = rt.last_thread && *rt.last_thread != thread;
    rt.last_thread = thread;
    if (moved) {
        rt.graph.reset();
        rt.batch_graph.reset();
        rt.resident_state.reset();
    }
    // Taps read the caches back, so they come from the host path.
    if (rt.resident && !with_taps) return run_resident_chunk(rt, window, rows, previous, moved);
    const bool continuing = previous && !previous->embed_cache.empty();
    if (continuing && previous->layers.size() != m.total_layers()) {
        return shape_error(fmt::format("full encoder got {} layer cache(s), expected {}", previous->layers.size(), m.total_layers()));
    }
    const XasrProfileStart total_start = xasr_profile_start();
    // A graph is reused while the window shape holds and no failed compute poisoned it.
    std::optional<XasrEncoderGraph>& slot = chunks == 1 ? rt.graph : rt.batch_graph;
    if (slot && (slot->rows != rows || slot->taps != with_taps || slot->chunks != chunks || poisoned(*slot))) slot.reset();
    if (!slot) {
        // The runner came with the runtime: a new graph reuses it.
        if (const XasrProfileStart runner_start = xasr_profile_start()) {
            xasr_profile_stage("encoder_graph_runner_reuse", runner_start,
                               fmt::format("frames={} dim={} capture_caches=true backend={} scheduler={}", frames, columns,
                                           graph_backend_kind_name(rt.runner->backend_kind), rt.runner->scheduler != nullptr));
        }
        const XasrProfileStart build_start = xasr_profile_start();
        auto built = build_chunk_graph(rt, rows, with_taps, nullptr, chunks);
        if (!built) return std::unexpected(std::move(built.error()));
        slot.emplace(std::move(*built));
        ++rt.graph_builds;
        if (build_start) {
            xasr_profile_stage("encoder_graph_build", build_start,
                               fmt::format("{} output_specs={} layers={} persistent_ops=true prepared=true", frames_detail(*slot), slot->requests.size(),
                                           m.total_layers()));
        }
    }
    XasrEncoderGraph& graph = *slot;
    if (auto ok = fill_caches(graph, continuing ? &previous->embed_cache : nullptr, continuing ? &previous->layers : nullptr); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    auto computed = compute_chunk(graph, window, m.total_layers());
    if (!computed) {
        slot.reset();  // a graph whose upload or compute failed is not trusted again
        return std::unexpected(std::move(computed.error()));
    }
    profile_total(total_start, graph);
    auto& values = *computed;
    XasrEncoderChunk chunk{std::move(values[0]), graph.frames, graph.width, {std::move(values[1])}, {}};
    for (std::size_t first : graph.cache_requests) {
        XasrLayerCaches caches;
        for (std::size_t c = 0; c < kXasrLayerCaches; ++c) caches[c] = values[first + c];
        chunk.state.layers.push_back(std::move(caches));
    }
    if (with_taps) {
        for (std::size_t i = 2; i < values.size(); ++i) chunk.taps.push_back(std::move(values[i]));
    }
    return chunk;
}

void undo_xasr_encoder_chunk(XasrEncoderRuntime& rt, const XasrEncoderStreamState* previous) {
    // A new stream's chunk resets the banks when it runs again.
    if (!rt.resident_state || !previous || !previous->generation || !previous->hop) return;
    XasrResidentEncoderState& state = *rt.resident_state;
    if (!state.generation_active || state.generation != *previous->generation || state.expected_hop != *previous->hop + 1) return;
    state.active_bank = 1 - state.active_bank;  // its graph wrote the other bank
    state.expected_hop = *previous->hop;
}

}  // namespace vestral::models::xasr_zipformer
