#include "models/fastconformer/encoder_runtime.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <cmath>
#include <string_view>
#include <utility>

#include "common/first_failure.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_options.h"

namespace vestral::models::fastconformer {

using namespace ggml_runtime;
using EE = FastConformerEncoderError;

namespace {

// Arena names of the 24 kept layer slots, by slot; matrices have none.
constexpr std::array<const char*, kLayerSlotCount> kArenaNames = {
    "ff1_norm_w", "ff1_norm_b", nullptr, "ff1_up_b", nullptr, "ff1_down_b", "attn_norm_w", "attn_norm_b", nullptr, "attn_q_b",
    nullptr, "attn_k_b", nullptr, "attn_v_b", nullptr, "attn_out_b", nullptr, "attn_pos_u", "attn_pos_v", "conv_norm_w",
    "conv_norm_b", nullptr, "conv_pw1_b", "conv_dw_w", "conv_dw_b", nullptr, "conv_pw2_b", "ff2_norm_w", "ff2_norm_b", nullptr,
    "ff2_up_b", nullptr, "ff2_down_b", "out_norm_w", "out_norm_b"};

struct SubsamplingSlot {
    const char* host;
    const char* arena;
    bool f16;
};
constexpr SubsamplingSlot kSubsampling[10] = {
    {"enc.sub.layers.0.weight", "sub0_w", false}, {"enc.sub.layers.0.bias", "sub0_b", false},
    {"enc.sub.layers.2.weight", "sub2_w", true},  {"enc.sub.layers.2.bias", "sub2_b", false},
    {"enc.sub.layers.3.weight", "sub3_w", false}, {"enc.sub.layers.3.bias", "sub3_b", false},
    {"enc.sub.layers.5.weight", "sub5_w", true},  {"enc.sub.layers.5.bias", "sub5_b", false},
    {"enc.sub.layers.6.weight", "sub6_w", false}, {"enc.sub.layers.6.bias", "sub6_b", false},
};

class Builder {
public:
    Builder(ParakeetVariant variant, FastConformerEncoderRuntime& rt) : v_(variant), rt_(rt) {}

    std::unexpected<EE> build_error(std::string stage, GgmlCpuGraphError e) const {
        return std::unexpected(EE::graph_build(v_, std::move(stage), std::move(e)));
    }
    std::unexpected<EE> shape_error(std::string message) const { return std::unexpected(EE::shape(v_, std::move(message))); }

    // The steps below keep the first failure and make nothing once one is kept.
    bool ok() const { return steps_.ok(); }
    std::unexpected<EE> failure() const { return steps_.failure(); }
    void refuse(std::string message) { steps_.fail(EE::shape(v_, std::move(message))); }

    ggml_tensor* arena_tensor(const HostWeight& host, const char* arena_name, bool f16) {
        if (!ok()) return nullptr;
        const std::span<const std::uint64_t> dims = host.dims;
        ArenaTensorOutcome made = f16 ? arena_new_tensor_nd_f16(*rt_.arena, dims, arena_name, true)
                                      : arena_new_tensor_nd_f32(*rt_.arena, dims, host.values.size(), arena_name, true);
        if (!made) {
            steps_.fail(EE::graph_build(v_, arena_name, made.error()));
        } else if (auto* t = std::get_if<ggml_tensor*>(&*made)) {
            return *t;
        } else if (f16) {
            refuse(fmt::format("f16 depthwise '{}' rank [{}]", host.name, fmt::join(host.dims, ", ")));
        } else {
            refuse(fmt::format("tensor '{}' has unsupported rank [{}]", host.name, fmt::join(host.dims, ", ")));
        }
        return nullptr;
    }

    ggml_tensor* bind(const std::string& name) {
        ggml_tensor* t = ok() && rt_.loaded ? rt_.loaded->find(name) : nullptr;
        if (ok() && t == nullptr) {
            refuse(fmt::format("2-D linear '{}' could not be bound zero-copy from the runtime pack (loaded weight context missing "
                               "or tensor absent); host payload was dropped",
                               name));
        }
        return t;
    }

    void upload(ggml_tensor* t, const HostWeight& host, bool f16, const char* label) {
        if (!ok()) return;
        auto done = f16 ? upload_static_f32_as_f16(*rt_.arena, t, host.values, label) : upload_static_f32(*rt_.arena, t, host.values, label);
        if (!done) steps_.fail(EE::graph_build(v_, label, done.error()));
    }

private:
    ParakeetVariant v_;
    FastConformerEncoderRuntime& rt_;
    FirstFailure<EE> steps_;
};

const HostWeight* find_subsampling_weight(const std::vector<HostWeight>& list, std::string_view name) {
    for (const HostWeight& w : list)
        if (w.name == name) return &w;
    return nullptr;
}

}  // namespace

std::uint64_t encoder_node_budget(std::uint64_t layers) {
    std::uint64_t per_layer = 0, total = 0;
    if (__builtin_mul_overflow(layers, std::uint64_t{256}, &per_layer) || __builtin_add_overflow(per_layer, std::uint64_t{2048}, &total)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return std::max<std::uint64_t>(4096, total);
}

std::expected<std::unique_ptr<FastConformerEncoderRuntime>, FastConformerEncoderError> build_fastconformer_encoder_runtime(
    const FastConformerEncoderWeights& weights, const FastConformerEncoderConfig& config, const RuntimeSource& source, bool accelerated) {
    const ParakeetVariant v = config.variant;
    auto rt = std::make_unique<FastConformerEncoderRuntime>();
    rt->config = config;
    Builder b(v, *rt);

    GraphRunnerOptions options = resolved_runner_options(accelerated ? GraphBackendKind::Gpu : GraphBackendKind::Cpu, {});
    const std::uint64_t layers = weights.layers.size();
    graph_context_bytes_stored(options, std::max(options.node_capacity, encoder_node_budget(layers)));
    auto runner = init_graph_runner_backend(options);
    if (!runner) return b.build_error("runner_init", runner.error());
    rt->runner.emplace(std::move(*runner));

    auto loaded = load_gguf_weights_to_backend(*rt->runner, source);
    if (!loaded) return b.build_error("load_gguf_weight_context", loaded.error());
    rt->loaded = std::move(*loaded);

    const std::uint64_t d = config.hidden_size;
    if (d == 0 || d % 2 != 0) return b.shape_error(fmt::format("FastConformer hidden size must be positive and even, got {}", d));

    // Sized from the tensor count (24 per layer and 13 others) with no graph in it: the graph
    // budget's 1 MiB floor would hold too few tensors for a deep pack.
    std::uint64_t arena_bytes = 0;
    if (__builtin_mul_overflow(layers * 24 + 13, std::uint64_t{ggml_tensor_overhead()}, &arena_bytes)) {
        return b.shape_error(fmt::format("static arena for {} layers overflows", layers));
    }
    auto arena = create_static_tensor_arena_context(*rt->runner, arena_bytes);
    if (!arena) return b.build_error("static_tensor_arena", arena.error());
    rt->arena.emplace(std::move(*arena));

    auto inv = arena_new_tensor_2d_f32(*rt->arena, 1, d / 2, "fastconformer_relative_position_inv_timescales");
    if (!inv) return b.build_error("relative_position_inverse_timescales", inv.error());
    rt->inverse_frequencies = *inv;

    std::array<const HostWeight*, 10> sub_hosts{};
    for (std::size_t i = 0; i < std::size(kSubsampling) && b.ok(); ++i) {
        sub_hosts[i] = find_subsampling_weight(weights.subsampling, kSubsampling[i].host);
        if (sub_hosts[i] == nullptr) b.refuse(fmt::format("missing subsampling tensor '{}'", kSubsampling[i].host));
        if (b.ok()) rt->subsampling[i] = b.arena_tensor(*sub_hosts[i], kSubsampling[i].arena, kSubsampling[i].f16);
    }
    rt->sub_linear_weight = b.bind("enc.sub.linear.weight");
    const HostWeight* sub_bias = find_subsampling_weight(weights.subsampling, "enc.sub.linear.bias");
    if (sub_bias == nullptr) b.refuse("missing subsampling tensor 'enc.sub.linear.bias'");
    if (b.ok()) rt->sub_linear_bias = b.arena_tensor(*sub_bias, "sub_lin_b", false);
    rt->layers.reserve(layers);
    for (const FastConformerLayerWeights& host : weights.layers) {
        FastConformerLayerTensors t;
        for (std::size_t slot = 0; slot < kLayerSlotCount; ++slot) {
            t.slots[slot] = is_matrix_slot(slot) ? b.bind(host.slots[slot].name)
                                                 : b.arena_tensor(host.slots[slot], kArenaNames[slot], slot == kConvDwWeightSlot);
        }
        rt->layers.push_back(t);
    }
    const bool ctc = v == ParakeetVariant::Ctc;
    rt->head_weight = b.bind(weights.head_weight.name);
    rt->head_bias = b.arena_tensor(weights.head_bias, ctc ? "ctc_head_b" : "enc_proj_b", false);
    if (!b.ok()) return b.failure();
    rt->stored_channels = sub_hosts[9]->values.size();

    // The first upload gives the whole arena its storage, so every tensor exists by now.
    std::vector<float> frequencies(d / 2);
    for (std::uint64_t i = 0; i < d / 2; ++i) frequencies[i] = std::pow(10000.0f, static_cast<float>(i) * -2.0f / static_cast<float>(d));
    if (auto ok = upload_static_f32(*rt->arena, rt->inverse_frequencies, frequencies, "upload_fastconformer_relative_position_inv_timescales");
        !ok) {
        return b.build_error("upload_relative_position_inverse_timescales", ok.error());
    }
    for (std::size_t i = 0; i < std::size(kSubsampling); ++i) b.upload(rt->subsampling[i], *sub_hosts[i], kSubsampling[i].f16, kSubsampling[i].arena);
    b.upload(rt->sub_linear_bias, *sub_bias, false, "sub_lin_b");
    for (std::size_t j = 0; j < weights.layers.size(); ++j) {
        const auto& host = weights.layers[j];
        b.upload(rt->layers[j].slots[kConvDwWeightSlot], host.slots[kConvDwWeightSlot], true, "conv_dw_w");
        for (std::size_t slot = 0; slot < kLayerSlotCount; ++slot) {
            if (!is_matrix_slot(slot) && slot != kConvDwWeightSlot) b.upload(rt->layers[j].slots[slot], host.slots[slot], false, "layer_weight");
        }
    }
    b.upload(rt->head_bias, weights.head_bias, false, ctc ? "ctc_head_b" : "enc_proj_b");
    if (!b.ok()) return b.failure();
    return rt;
}

}  // namespace vestral::models::fastconformer
