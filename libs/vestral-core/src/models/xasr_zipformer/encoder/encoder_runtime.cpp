#include "models/xasr_zipformer/encoder/encoder_runtime.h"

#include <fmt/format.h>

#include <algorithm>

#include "execution/loaded_weight_set.h"
#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/conv.h"
#include "ggml_runtime/checked_ops/layout.h"
#include "ggml_runtime/checked_ops/unary.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/runner_options.h"
#include "models/xasr_zipformer/encoder/host_inputs.h"
#include "models/xasr_zipformer/encoder/layer_graph.h"
#include "models/xasr_zipformer/encoder/profile.h"
#include "nn/labelled.h"

namespace vestral::models::xasr_zipformer {

using namespace ggml_runtime;
using nn::at;
using T = Labelled<TensorHandle>;

namespace {

constexpr std::uint64_t kEmbedCacheFrames = 3;
constexpr std::uint64_t kMinNodes = 16384;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

T conv_with_bias(RunnerGraph& g, ggml_tensor* kernel, ggml_tensor* x, ggml_tensor* bias, const Conv2dParams& params, bool depthwise, const char* label) {
    VESTRAL_NN_STEP(conv, at(label, depthwise ? checked_conv_2d_dw_direct(g, kernel, x, params) : checked_conv_2d(g, kernel, x, params)));
    VESTRAL_NN_STEP(b, at(label, checked_reshape_4d(g, bias, 1, 1, static_cast<std::uint64_t>(ggml_nelements(bias)), 1)));
    return at(label, checked_add(g, conv->tensor, b->tensor));
}

T swoosh_r(RunnerGraph& g, ggml_tensor* x, const char* label) { return at(label, checked_swoosh(g, x, kSwooshROffset, kSwooshRConstant, kSwooshSlope)); }

struct EmbedOutput {
    ggml_tensor* rows;   // [W·C, E], before the output projection
    ggml_tensor* cache;  // [W, 3, C, 1]
    std::uint64_t cache_size;
};

// Feature rows [80, T] → [W·C, E], E = (T - 7) / 2 - 3. The cache comes from the graph's input when
// `cache` is none, else it is the chunk before's new cache.
Labelled<EmbedOutput> embed(RunnerGraph& g, XasrGraphInputs& in, const XasrBoundTensors& bound, ggml_tensor* features, ggml_tensor* cache) {
    const std::uint64_t width = ne(features, 0), rows = ne(features, 1);
    VESTRAL_NN_STEP(image, at("xasr_embed_features", checked_reshape_4d(g, features, width, rows, 1, 1)));
    ggml_tensor* x = image->tensor;
    const struct {
        const char* name;
        Conv2dParams params;
    } convs[] = {{"encoder_embed.conv.0", {.s0 = 1, .s1 = 1, .p0 = 1, .p1 = 0}},
                 {"encoder_embed.conv.4", {.s0 = 2, .s1 = 2}},
                 {"encoder_embed.conv.7", {.s0 = 2, .s1 = 1}}};
    for (const auto& c : convs) {
        VESTRAL_NN_STEP(kernel, bound(std::string(c.name) + ".weight"));
        VESTRAL_NN_STEP(bias, bound(std::string(c.name) + ".bias"));
        VESTRAL_NN_STEP(y, conv_with_bias(g, *kernel, x, *bias, c.params, false, "xasr_embed_conv"));
        VESTRAL_NN_STEP(act, swoosh_r(g, y->tensor, "xasr_embed_conv_swoosh_r"));
        x = act->tensor;
    }
    const std::uint64_t fw = ne(x, 0), frames = ne(x, 1), channels = ne(x, 2);
    if (frames <= kEmbedCacheFrames) return std::unexpected(nn::labelled_refusal("xasr_embed", "xasr encoder embed subsampled frames must exceed cache frames"));
    const std::uint64_t out_frames = frames - kEmbedCacheFrames, row = fw * sizeof(float);
    VESTRAL_NN_STEP(y, at("xasr_embed_state", checked_cont(g, x)));
    VESTRAL_NN_STEP(bypass_view, at("xasr_embed_bypass", checked_view_4d(g, y->tensor, fw, out_frames, channels, 1, row, row * frames, row * frames * channels, 0)));
    VESTRAL_NN_STEP(bypass, at("xasr_embed_bypass", checked_cont(g, bypass_view->tensor)));
    const std::uint64_t cache_size = fw * kEmbedCacheFrames * channels;
    if (!cache) {
        VESTRAL_NN_STEP(input, in.add(g, {fw, kEmbedCacheFrames, channels, 1}, std::vector<float>(cache_size, 0.0f), "xasr_embed_cache"));
        cache = input->tensor;
    }
    if (static_cast<std::uint64_t>(ggml_nelements(cache)) != cache_size) {
        return std::unexpected(nn::labelled_refusal("xasr_embed_cache", "xasr encoder embed cache count mismatch"));
    }
    VESTRAL_NN_STEP(joined, at("xasr_embed_concat", checked_concat(g, cache, y->tensor, 1)));
    const std::uint64_t joined_frames = frames + kEmbedCacheFrames;
    // The rows the bypass ends with: the next window's first subsampled frame follows them.
    VESTRAL_NN_STEP(tail, at("xasr_embed_new_cache", checked_view_4d(g, joined->tensor, fw, kEmbedCacheFrames, channels, 1, row, row * joined_frames,
                                                                   row * joined_frames * channels, (frames - kEmbedCacheFrames) * row)));
    VESTRAL_NN_STEP(new_cache, at("xasr_embed_new_cache", checked_cont(g, tail->tensor)));
    VESTRAL_NN_STEP(dw_w, bound("encoder_embed.convnext.depthwise_conv.weight"));
    VESTRAL_NN_STEP(dw_b, bound("encoder_embed.convnext.depthwise_conv.bias"));
    VESTRAL_NN_STEP(p1_w, bound("encoder_embed.convnext.pointwise_conv1.weight"));
    VESTRAL_NN_STEP(p1_b, bound("encoder_embed.convnext.pointwise_conv1.bias"));
    VESTRAL_NN_STEP(p2_w, bound("encoder_embed.convnext.pointwise_conv2.weight"));
    VESTRAL_NN_STEP(p2_b, bound("encoder_embed.convnext.pointwise_conv2.bias"));
    VESTRAL_NN_STEP(d, conv_with_bias(g, *dw_w, joined->tensor, *dw_b, {.s0 = 1, .s1 = 1, .p0 = 3, .p1 = 0}, true, "xasr_embed_convnext_depthwise"));
    VESTRAL_NN_STEP(p1, conv_with_bias(g, *p1_w, d->tensor, *p1_b, {}, false, "xasr_embed_convnext_pointwise1"));
    VESTRAL_NN_STEP(act, at("xasr_embed_convnext_swoosh_l", checked_swoosh(g, p1->tensor, kSwooshLOffset, kSwooshLConstant, kSwooshSlope)));
    VESTRAL_NN_STEP(p2, conv_with_bias(g, *p2_w, act->tensor, *p2_b, {}, false, "xasr_embed_convnext_pointwise2"));
    VESTRAL_NN_STEP(z, at("xasr_embed_convnext_residual", checked_add(g, bypass->tensor, p2->tensor)));
    VESTRAL_NN_STEP(zp, at("xasr_embed_flatten", checked_permute(g, z->tensor, 0, 2, 1, 3)));
    VESTRAL_NN_STEP(zc, at("xasr_embed_flatten", checked_cont(g, zp->tensor)));
    VESTRAL_NN_STEP(flat, at("xasr_embed_flatten", checked_reshape_2d(g, zc->tensor, fw * channels, out_frames)));
    return EmbedOutput{flat->tensor, new_cache->tensor, cache_size};
}

// The embed's per-frame output projection and norm, [W·C, E] → [D, E]: once over every chunk's frames.
T embed_out(RunnerGraph& g, const XasrBoundTensors& bound, const XasrEncoderWeights& w, ggml_tensor* flat) {
    VESTRAL_NN_STEP(out_w, bound("encoder_embed.out.weight"));
    VESTRAL_NN_STEP(out_b, bound("encoder_embed.out.bias"));
    VESTRAL_NN_STEP(norm_b, bound("encoder_embed.out_norm.bias"));
    VESTRAL_NN_STEP(o, xasr_linear(g, *out_w, flat, *out_b, "xasr_embed_out"));
    if (w.embed_out_norm_log_scale.empty()) return std::unexpected(nn::labelled_refusal("xasr_embed", "xasr encoder embed out_norm_log_scale must not be empty"));
    return build_xasr_bias_norm(g, o->tensor, *norm_b, w.embed_out_norm_log_scale[0]);
}

// The first `width` channels of each frame, zero channels appended when it is wider.
T convert_width(RunnerGraph& g, XasrGraphInputs& in, ggml_tensor* x, std::uint64_t width, const char* label) {
    const std::uint64_t c = ne(x, 0), t = ne(x, 1);
    if (c == width) return TensorHandle{x, g.context};
    if (c < width) {
        VESTRAL_NN_STEP(pad, in.add(g, {width - c, t}, std::vector<float>((width - c) * t, 0.0f), "xasr_down_ch_pad"));
        return at(label, checked_concat(g, x, pad->tensor, 0));
    }
    VESTRAL_NN_STEP(v, at(label, checked_view_2d(g, x, width, t, x->nb[1], 0)));
    return at(label, checked_cont(g, v->tensor));
}

struct Downsampled {
    ggml_tensor* bypass;  // the converted, zero-padded input [D, f·⌈T/f⌉]
    ggml_tensor* output;  // [D, ⌈T/f⌉]
};

// out[:, t] = Σ_k softmax(w)[k] · bypass[:, t·f + k], each of the `chunks` chunks padded to a multiple of f.
Labelled<Downsampled> downsample(RunnerGraph& g, XasrGraphInputs& in, ggml_tensor* x, std::uint64_t width, std::span<const float> bias,
                                 std::uint64_t chunks) {
    const std::uint64_t f = bias.size(), all = ne(x, 1), t = chunks == 0 ? 0 : all / chunks;
    if (f == 0 || t == 0 || t * chunks != all) return std::unexpected(nn::labelled_refusal("xasr_downsample", "xasr downsample dimensions must be positive"));
    const std::uint64_t out = chunks * ceil_div(t, f), padded = ceil_div(t, f) * f;
    auto weights = xasr_softmax_weights(bias);
    if (!weights) return std::unexpected(LabelledGraphError{"xasr_downsample", graph_error::unsupported(weights.error().c_str())});
    VESTRAL_NN_STEP(converted, convert_width(g, in, x, width, "xasr_downsample_width"));
    ggml_tensor* bypass = converted->tensor;
    if (padded > t) {
        VESTRAL_NN_STEP(pad, in.add(g, {width, padded - t, chunks}, std::vector<float>(width * (padded - t) * chunks, 0.0f), "xasr_down_fr_pad"));
        VESTRAL_NN_STEP(split, at("xasr_downsample_pad", checked_reshape_3d(g, bypass, width, t, chunks)));
        VESTRAL_NN_STEP(joined, at("xasr_downsample_pad", checked_concat(g, split->tensor, pad->tensor, 1)));
        VESTRAL_NN_STEP(flat, at("xasr_downsample_pad", checked_reshape_2d(g, joined->tensor, width, padded * chunks)));
        bypass = flat->tensor;
    }
    ggml_tensor* sum = nullptr;
    for (std::uint64_t k = 0; k < f; ++k) {
        VESTRAL_NN_STEP(view, at("xasr_downsample", checked_view_2d(g, bypass, width, out, f * width * sizeof(float), k * width * sizeof(float))));
        VESTRAL_NN_STEP(frames, at("xasr_downsample", checked_cont(g, view->tensor)));
        VESTRAL_NN_STEP(scaled, at("xasr_downsample", checked_scale(g, frames->tensor, (*weights)[k])));
        if (!sum) {
            sum = scaled->tensor;
            continue;
        }
        VESTRAL_NN_STEP(added, at("xasr_downsample", checked_add(g, sum, scaled->tensor)));
        sum = added->tensor;
    }
    return Downsampled{bypass, sum};
}

// Every frame repeated f times.
T upsample(RunnerGraph& g, ggml_tensor* x, std::uint64_t f) {
    const std::uint64_t c = ne(x, 0), t = ne(x, 1);
    VESTRAL_NN_STEP(r, at("xasr_upsample", checked_reshape_3d(g, x, c, 1, t)));
    VESTRAL_NN_STEP(rep, at("xasr_upsample", checked_repeat_4d(g, r->tensor, c, f, t, 1)));
    return at("xasr_upsample", checked_reshape_2d(g, rep->tensor, c, f * t));
}

T channel_slice(RunnerGraph& g, ggml_tensor* x, std::uint64_t first, std::uint64_t end, const char* label) {
    if (end > ne(x, 0)) return std::unexpected(nn::labelled_refusal(label, "xasr graph slice range exceeds input dimension"));
    VESTRAL_NN_STEP(v, at(label, checked_view_2d(g, x, end - first, ne(x, 1), x->nb[1], first * sizeof(float))));
    return at(label, checked_cont(g, v->tensor));
}

// The layer's new caches copied into a bank's tensors by the graph itself.
std::expected<void, LabelledGraphError> write_bank_caches(RunnerGraph& g, const XasrLayerOutput& layer, const XasrLayerCacheTensors& bank) {
    for (std::size_t c = 0; c < kXasrLayerCaches; ++c) {
        ggml_tensor* cache = layer.caches[c];
        if (!ggml_is_contiguous(cache)) {
            VESTRAL_NN_STEP(packed, at("xasr_resident_cache_write", checked_cont(g, cache)));
            cache = packed->tensor;
        }
        VESTRAL_NN_STEP(copied, at("xasr_resident_cache_write", checked_cpy(g, cache, bank[c])));
        if (auto ok = mark_side_effect_root_plain(g, copied->tensor); !ok) return std::unexpected(LabelledGraphError{"xasr_resident_cache_write", ok.error()});
    }
    return {};
}

}  // namespace

GraphRunnerOptions xasr_runtime_graph_options(GraphBackendKind lane) {
    GraphRunnerOptions options = resolved_runner_options(lane, {});
    options.node_capacity = std::max(options.node_capacity, kMinNodes);
    graph_context_bytes_stored(options, options.node_capacity);
    if (options.backend_kind == GraphBackendKind::Cpu) redefault_cpu_threads(options, 2);
    return options;
}

std::expected<std::unique_ptr<XasrEncoderRuntime>, std::string> build_xasr_encoder_runtime(const RuntimeSource& source, const GgufTensorReader& reader,
                                                                                        const XasrZipformerMetadata& metadata, GraphBackendKind placement) {
    auto rt = std::make_unique<XasrEncoderRuntime>();
    rt->metadata = metadata;
    auto weights = load_xasr_encoder_weights(reader, metadata);
    if (!weights) return std::unexpected(fmt_xasr_weight_error(weights.error()));
    rt->weights = std::move(*weights);
    const GraphRunnerOptions options = xasr_runtime_graph_options(placement);
    auto runner = init_graph_runner_backend(options);
    if (!runner) return std::unexpected(fmt::format("xasr encoder GGML backend failed at encoder_runner_init: {}", runner.error().to_string()));
    rt->runner.emplace(std::move(*runner));
    rt->resident = options.backend_kind == GraphBackendKind::Gpu && !options.use_scheduler;
    auto loaded = load_gguf_weights_to_backend(*rt->runner, source);
    if (!loaded) return std::unexpected(fmt::format("xasr encoder GGML backend failed at encoder_weight_load: {}", loaded.error().to_string()));
    rt->loaded = std::move(*loaded);
    return rt;
}

namespace {

std::unexpected<std::string> graph_failure(const LabelledGraphError& e) {
    return std::unexpected(fmt::format("xasr encoder GGML backend failed at {}: {}", e.label, e.error.to_string()));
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
    constexpr std::uint64_t kNodes = 16384;
    auto session = open_persistent_graph_context(*rt.runner, graph_context_bytes(kNodes), kNodes, false);
    if (!session) return std::unexpected(fmt::format("xasr encoder GGML backend failed at encoder_graph_session: {}", session.error().to_string()));
    XasrEncoderGraph built{std::move(*session), {}, 0, {}, {}, {}, rows, 0, 0, with_taps, chunks};
    RunnerGraph& g = built.session.graph();
    XasrGraphInputs& in = built.inputs;
    const XasrBoundTensors bound{*rt.loaded};
    if (chunks == 0) return std::unexpected(std::string("xasr encoder graph shape error: a chunk graph takes at least one chunk"));
    auto features = in.add(g, {columns, rows * chunks}, std::vector<float>(rows * chunks * columns), "xasr_embed_features");
    if (!features) return graph_failure(features.error());
    ggml_tensor *x = nullptr, *embed_cache = nullptr;
    std::uint64_t embed_cache_size = 0;
    for (std::uint64_t j = 0; j < chunks; ++j) {
        ggml_tensor* window = features->tensor;
        if (chunks > 1) {
            const std::uint64_t row = features->tensor->nb[1];
            auto rows_of = at("xasr_embed_features", checked_view_2d(g, features->tensor, columns, rows, row, j * rows * row));
            if (!rows_of) return graph_failure(rows_of.error());
            window = rows_of->tensor;
        }
        auto embedded = embed(g, in, bound, window, embed_cache);
        if (!embedded) return graph_failure(embedded.error());
        embed_cache = embedded->cache;
        embed_cache_size = embedded->cache_size;
        if (!x) {
            x = embedded->rows;
            continue;
        }
        auto joined = at("xasr_embed_chunks", checked_concat(g, x, embedded->rows, 1));
        if (!joined) return graph_failure(joined.error());
        x = joined->tensor;
    }
    auto embedded = embed_out(g, bound, rt.weights, x);
    if (!embedded) return graph_failure(embedded.error());
    x = embedded->tensor;
    std::vector<OutputRequest>& requests = built.requests;
    requests.push_back({embed_cache, embed_cache_size});
    auto tap = [&](ggml_tensor* t) {
        if (with_taps) requests.push_back({t, static_cast<std::uint64_t>(ggml_nelements(t))});
    };
    tap(x);
    ggml_tensor *stack3_tail = nullptr, *stack4_tail = nullptr;
    std::uint64_t layer_index = 0;
    // The valid left context is the window's row count at every chunk, at each stack's own rate.
    const std::uint64_t valid = rows;
    for (std::uint64_t s = 0; s < m.num_stacks; ++s) {
        const XasrEncoderStackWeights& stack = rt.weights.stacks[s];
        const std::uint64_t f = stack.downsampling_factor, d = stack.encoder_dim;
        if (s == 0 && f != 1) return std::unexpected(fmt::format("xasr encoder graph shape error: stack0 contract drift: downsampling_factor={}", f));
        ggml_tensor* stack_bypass = nullptr;
        if (s > 0) {
            auto down = downsample(g, in, x, d, *stack.downsample_bias, chunks);
            if (!down) return graph_failure(down.error());
            stack_bypass = down->bypass;
            x = down->output;
        }
        for (std::uint64_t l = 0; l < stack.layers.size(); ++l, ++layer_index) {
            const XasrLayerGeometry geo{d, ne(x, 1) / chunks, m.left_context_len[s], m.num_heads[s], m.query_head_dims[s],
                                        ceil_div(valid, f), chunks};
            const std::size_t first_input = in.pending.size();
            if (banks && (layer_index >= banks->source.size() || layer_index >= banks->write.size())) {
                return std::unexpected(std::string("xasr encoder graph shape error: xasr resident cache write bank is missing a layer"));
            }
            auto layer = build_xasr_layer_graph(g, in, bound, stack.layers[l], xasr_layer_prefix(s, l), geo, nullptr, x,
                                                banks ? &banks->source[layer_index] : nullptr);
            if (!layer) return graph_failure(layer.error());
            x = layer->output;
            tap(x);
            if (banks) {
                if (auto written = write_bank_caches(g, *layer, banks->write[layer_index]); !written) return graph_failure(written.error());
                continue;
            }
            for (std::size_t c = 0; c < kXasrLayerCaches; ++c) built.layer_caches.push_back(first_input + c);  // the layer adds its caches first
            built.cache_requests.push_back(requests.size());
            for (std::size_t c = 0; c < kXasrLayerCaches; ++c) requests.push_back({layer->caches[c], layer->cache_sizes[c]});
        }
        if (s > 0) {
            auto up = upsample(g, x, f);
            if (!up) return graph_failure(up.error());
            auto scale = bound(fmt::format("encoder.encoders.{}.out_combiner.bypass_scale", s));
            if (!scale) return graph_failure(scale.error());
            auto diff = at("xasr_out_combiner", checked_sub(g, up->tensor, stack_bypass));
            if (!diff) return graph_failure(diff.error());
            auto scaled = at("xasr_out_combiner", checked_mul(g, diff->tensor, *scale));
            if (!scaled) return graph_failure(scaled.error());
            auto combined = at("xasr_out_combiner", checked_add(g, stack_bypass, scaled->tensor));
            if (!combined) return graph_failure(combined.error());
            x = combined->tensor;
        }
        // The published six-stack layout widens its output with the tails of stacks 3 and 4.
        if (s == 3 || s == 4) {
            auto tail = s == 3 ? channel_slice(g, x, 512, 768, "full_encoder_stack3_tail_graph") : channel_slice(g, x, 256, 512, "full_encoder_stack4_tail_graph");
            if (!tail) return graph_failure(tail.error());
            (s == 3 ? stack3_tail : stack4_tail) = tail->tensor;
        }
    }
    const std::uint64_t width = m.max_encoder_dim();
    if (ne(x, 0) == 256 && width == 768) {
        if (!stack4_tail) return std::unexpected(std::string("xasr encoder graph shape error: full encoder final concat missing stack4 tail"));
        if (!stack3_tail) return std::unexpected(std::string("xasr encoder graph shape error: full encoder final concat missing stack3 tail"));
        auto with4 = at("full_encoder_final_concat_stack4", checked_concat(g, x, stack4_tail, 0));
        if (!with4) return graph_failure(with4.error());
        auto with3 = at("full_encoder_final_concat_stack3", checked_concat(g, with4->tensor, stack3_tail, 0));
        if (!with3) return graph_failure(with3.error());
        x = with3->tensor;
    }
    auto out = downsample(g, in, x, width, rt.weights.downsample_output_bias, chunks);
    if (!out) return graph_failure(out.error());
    built.frames = ne(out->output, 1);
    built.width = width;
    requests.insert(requests.begin(), OutputRequest{out->output, built.frames * width});
    for (std::size_t& first : built.cache_requests) ++first;
    for (const OutputRequest& r : requests) {
        if (auto ok = checked_set_output(g, r.tensor); !ok) return graph_failure({"full_encoder_set_output", ok.error()});
    }
    // Allocated once: every later compute of the graph reuses it.
    std::vector<ggml_tensor*> outputs;
    for (const OutputRequest& r : requests) outputs.push_back(r.tensor);
    if (auto ok = allocate_runner_graph(g, outputs); !ok) return graph_failure({"full_encoder_prepare", ok.error()});
    for (std::size_t i = 0; i < in.pending.size(); ++i) {
        if (in.pending[i].name == "xasr_embed_cache") built.embed_cache = i;
    }
    return built;
}

}  // namespace

namespace {

bool poisoned(const XasrEncoderGraph& graph) { return graph.session.graph().poisoned || graph.session.graph().scheduler_poisoned(); }

std::string chunk_detail(std::uint64_t rows, const XasrEncoderGraph& graph) {
    return fmt::format("input_frames={} output_frames={} output_dim={}", rows, graph.frames, graph.width);
}

// The window and the embed cache (zeros when none) into the graph's inputs, every input up, and
// the graph computed; the outputs in the order of its requests.
std::expected<std::vector<std::vector<float>>, std::string> compute_chunk(XasrEncoderGraph& graph, std::span<const float> window,
                                                                         const std::vector<float>* embed_cache, const std::string& detail) {
    std::vector<XasrGraphInputs::Pending>& pending = graph.inputs.pending;
    pending[0].values.assign(window.begin(), window.end());
    std::vector<float>& cache = pending[graph.embed_cache].values;
    if (embed_cache && embed_cache->size() != cache.size()) return std::unexpected(std::string("xasr encoder graph shape error: xasr encoder embed cache count mismatch"));
    if (embed_cache) cache = *embed_cache;
    else std::fill(cache.begin(), cache.end(), 0.0f);
    RunnerGraph& g = graph.session.graph();
    const XasrProfileStart upload_start = xasr_profile_start();
    const bool statics = graph.static_uploads == 0;
    if (statics) {
        if (auto ok = graph.inputs.upload(g); !ok) return graph_failure({"stack0_layer_upload", ok.error()});
        ++graph.static_uploads;
    } else {
        std::vector<std::size_t> changing{0, graph.embed_cache};
        changing.insert(changing.end(), graph.layer_caches.begin(), graph.layer_caches.end());
        if (auto ok = graph.inputs.upload(g, changing); !ok) return graph_failure({"stack0_layer_upload", ok.error()});
    }
    if (upload_start) xasr_profile_stage("encoder_graph_upload", upload_start, fmt::format("{} static={}", detail, statics));
    const XasrProfileStart compute_start = xasr_profile_start();
    auto computed = compute_graph_outputs_f32(g, graph.requests);
    if (!computed) return graph_failure({"full_encoder_compute", computed.error()});
    xasr_profile_stage("encoder_graph_compute", compute_start, detail);
    return std::move(computed->values);
}

std::unexpected<std::string> shape_error(const char* text) { return std::unexpected(fmt::format("xasr encoder graph shape error: {}", text)); }

// The arena and both bank graphs for windows of `rows` rows.
std::expected<XasrResidentEncoderState, std::string> build_resident_state(XasrEncoderRuntime& rt, std::uint64_t rows) {
    auto caches = build_xasr_resident_cache_arena(*rt.runner, rt.metadata, rt.weights);
    if (!caches) return std::unexpected(fmt::format("xasr encoder GGML backend failed at resident_encoder_cache_arena_init: {}", caches.error().to_string()));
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
    const std::string detail = chunk_detail(rows, graph);
    auto values = compute_chunk(graph, window, continuing ? &previous->embed_cache : nullptr, detail);
    if (!values) return lost(std::move(values.error()));
    xasr_profile_stage("encoder_graph_total", total_start, detail);
    state->active_bank = 1 - state->active_bank;
    state->expected_hop = hop + 1;
    XasrEncoderChunk chunk{std::move((*values)[0]), graph.frames, graph.width, {}, {}};
    chunk.state.embed_cache = std::move((*values)[1]);
    chunk.state.generation = generation;
    chunk.state.hop = hop + 1;
    return chunk;
}

}  // namespace

std::expected<XasrEncoderChunk, std::string> run_xasr_encoder_chunk(XasrEncoderRuntime& rt, std::span<const float> window, std::uint64_t rows,
                                                                   const XasrEncoderStreamState* previous, bool with_taps, std::uint64_t chunks) {
    const XasrZipformerMetadata& m = rt.metadata;
    const std::uint64_t columns = m.feature_dim;
    if (chunks == 0 || rows == 0 || window.size() != chunks * rows * columns) {
        return std::unexpected(fmt::format("xasr encoder graph shape error: feature input has {} values, expected {}x{}x{}={}", window.size(), chunks,
                                           rows, columns, chunks * rows * columns));
    }
    // The device banks hold one chunk's caches: a stream kept there goes one chunk at a time.
    if (chunks > 1 && rt.resident) return std::unexpected(std::string("xasr encoder graph shape error: batched chunks need the host runner"));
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
        return std::unexpected(std::string("xasr encoder graph shape error: layer cache count mismatch"));
    }
    const XasrProfileStart total_start = xasr_profile_start();
    // A graph is reused while the window shape holds and no failed compute poisoned it.
    std::optional<XasrEncoderGraph>& slot = chunks == 1 ? rt.graph : rt.batch_graph;
    if (slot && (slot->rows != rows || slot->taps != with_taps || slot->chunks != chunks || poisoned(*slot))) slot.reset();
    if (!slot) {
        auto built = build_chunk_graph(rt, rows, with_taps, nullptr, chunks);
        if (!built) return std::unexpected(std::move(built.error()));
        slot.emplace(std::move(*built));
        ++rt.graph_builds;
    }
    XasrEncoderGraph& graph = *slot;
    const std::string detail = chunk_detail(rows, graph);
    xasr_profile_stage("encoder_graph_build", total_start, detail);
    std::vector<XasrGraphInputs::Pending>& pending = graph.inputs.pending;
    for (std::size_t i = 0; i < graph.layer_caches.size(); ++i) {
        std::vector<float>& values = pending[graph.layer_caches[i]].values;
        const std::vector<float>* from = continuing ? &previous->layers[i / kXasrLayerCaches][i % kXasrLayerCaches] : nullptr;
        if (from && from->size() != values.size()) return std::unexpected(std::string("xasr encoder graph shape error: layer cache count mismatch"));
        if (from) values = *from;
        else std::fill(values.begin(), values.end(), 0.0f);
    }
    auto computed = compute_chunk(graph, window, continuing ? &previous->embed_cache : nullptr, detail);
    if (!computed) {
        slot.reset();  // a graph whose upload or compute failed is not trusted again
        return std::unexpected(std::move(computed.error()));
    }
    xasr_profile_stage("encoder_graph_total", total_start, detail);
    auto& values = *computed;
    XasrEncoderChunk chunk{std::move(values[0]), graph.frames, graph.width, {}, {}};
    chunk.state.embed_cache = std::move(values[1]);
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

}  // namespace vestral::models::xasr_zipformer
