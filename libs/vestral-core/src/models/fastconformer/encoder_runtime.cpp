#include "models/fastconformer/encoder_runtime.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <string_view>
#include <utility>

#include "common/first_failure.h"
#include "execution/weight_placement.h"
#include "ggml_runtime/runner_options.h"
#include "nn/sinusoid.h"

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

// The node budget for L layers: max(4096, 256 L + 2048).
std::uint64_t encoder_node_budget(std::uint64_t layers) {
    std::uint64_t per_layer = 0, total = 0;
    if (__builtin_mul_overflow(layers, std::uint64_t{256}, &per_layer) || __builtin_add_overflow(per_layer, std::uint64_t{2048}, &total)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return std::max<std::uint64_t>(4096, total);
}

}  // namespace

std::expected<std::unique_ptr<FastConformerEncoderRuntime>, FastConformerEncoderError> build_fastconformer_encoder_runtime(
    const FastConformerEncoderWeights& weights, const FastConformerEncoderConfig& config, const RuntimeSource& source, bool accelerated) {
    auto rt = std::make_unique<FastConformerEncoderRuntime>();
    rt->config = config;
    FirstFailure<EE> run;
    const auto build = [](const char* stage, GgmlCpuGraphError e) { return EE::graph_build(stage, std::move(e)); };

    GraphRunnerOptions options = resolved_runner_options(accelerated ? GraphBackendKind::Gpu : GraphBackendKind::Cpu, {});
    const std::uint64_t layers = weights.layers.size();
    graph_context_bytes_stored(options, std::max(options.node_capacity, encoder_node_budget(layers)));
    open_weight_runner(run, rt->runner, rt->loaded, options, &source, build);

    const std::uint64_t d = config.hidden_size;
    run.refuse_if(d == 0 || d % 2 != 0, [&] { return EE::shape(fmt::format("FastConformer hidden size must be positive and even, got {}", d)); });
    // Sized from the tensor count (24 per layer and 13 others) with no graph in it: the graph
    // budget's 1 MiB floor would hold too few tensors for a deep pack.
    std::uint64_t arena_bytes = 0;
    const bool overflows = __builtin_mul_overflow(layers * 24 + 13, std::uint64_t{ggml_tensor_overhead()}, &arena_bytes);
    run.refuse_if(overflows, [&] { return EE::shape(fmt::format("static arena for {} layers overflows", layers)); });
    run.put(rt->arena, [&] { return create_static_tensor_arena_context(*rt->runner, arena_bytes); }, labelled(build, "static_tensor_arena"));

    WeightPlacement<EE> place(run, *rt->arena, rt->loaded.get(), true, "dropped");
    const std::uint64_t frequency_dims[2] = {1, d / 2};
    rt->inverse_frequencies =
        place.arena_typed(GGML_TYPE_F32, frequency_dims, "fastconformer_relative_position_inv_timescales", "relative_position_inverse_timescales");
    // Declared now, filled once every tensor exists; the upload is refused as `upload_label`.
    auto arena = [&](const HostWeight& host, const char* name, bool f16, const char* upload_label = nullptr) {
        if (f16 && host.dims.size() != 3 && host.dims.size() != 4) {
            place.fail(EE::shape(fmt::format("f16 depthwise '{}' rank [{}]", host.name, fmt::join(host.dims, ", "))));
        }
        return place.declare(host.name, host.dims, host.values, name, f16, upload_label);
    };
    // A subsampling tensor into the arena; one the list lacks is refused.
    auto subsampling = [&](std::string_view name, const char* arena_name, bool f16) -> ggml_tensor* {
        const auto found = std::ranges::find(weights.subsampling, name, &HostWeight::name);
        if (found != weights.subsampling.end()) return arena(*found, arena_name, f16);
        place.fail(EE::shape(fmt::format("missing subsampling tensor '{}'", name)));
        return nullptr;
    };
    for (std::size_t i = 0; i < std::size(kSubsampling); ++i) {
        rt->subsampling[i] = subsampling(kSubsampling[i].host, kSubsampling[i].arena, kSubsampling[i].f16);
    }
    rt->sub_linear_weight = place.bind("enc.sub.linear.weight");
    rt->sub_linear_bias = subsampling("enc.sub.linear.bias", "sub_lin_b", false);
    rt->layers.reserve(layers);
    for (const FastConformerLayerWeights& host : weights.layers) {
        std::array<ggml_tensor*, kLayerSlotCount> slots{};
        for (std::size_t slot = 0; slot < kLayerSlotCount; ++slot) {
            const bool dw = slot == kConvDwWeightSlot;
            const HostWeight& w = host.slots[slot];
            slots[slot] = is_matrix_slot(slot) ? place.bind(w.name) : arena(w, kArenaNames[slot], dw, dw ? nullptr : "layer_weight");
        }
        // The slots are the block's fields in order.
        rt->layers.push_back(std::bit_cast<FastConformerLayerTensors>(slots));
    }
    rt->head_weight = place.bind(weights.head_weight.name);
    rt->head_bias = arena(weights.head_bias, config.variant == ParakeetVariant::Ctc ? "ctc_head_b" : "enc_proj_b", false);

    // The first upload gives the whole arena its storage, so every tensor exists by now.
    place.upload(rt->inverse_frequencies, nn::sinusoid_inverse_frequencies(d), "upload_fastconformer_relative_position_inv_timescales", false,
                 "upload_relative_position_inverse_timescales");
    place.upload_queued();
    // The last stage's bias holds one value per channel.
    if (run) rt->stored_channels = static_cast<std::uint64_t>(ggml_nelements(rt->subsampling[9]));
    auto built = std::move(run).result(std::move(rt));
    // The steps' failures are made without the variant, which names the family in their text.
    if (!built) built.error().variant = config.variant;
    return built;
}

}  // namespace vestral::models::fastconformer
