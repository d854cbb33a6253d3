#include "models/redimnet/import/tensor_table.h"

#include <fmt/format.h>

#include <numeric>

namespace vestral::models::redimnet {
namespace {

using speaker_packs::EmbedderWeights;
using speaker_packs::EmbedderWeightsError;
using speaker_packs::WeightTable;
using Result = std::expected<void, EmbedderWeightsError>;

#define VESTRAL_REDIMNET_NEED(expr) \
    if (auto ok = (expr); !ok) return std::unexpected(ok.error())

// The shape as a pack keeps it: without its leading dimensions of 1.
Result need(WeightTable& t, const std::string& name, std::initializer_list<std::uint64_t> shape) {
    const auto* first = std::ranges::find_if(shape, [](std::uint64_t d) { return d != 1; });
    if (first == shape.end()) first = shape.end() - 1;
    return t.need(name, std::span<const std::uint64_t>(first, shape.end()));
}

Result batch_norm(WeightTable& t, const std::string& prefix, std::uint64_t width) {
    for (const char* part : {"weight", "bias", "running_mean", "running_var"}) {
        VESTRAL_REDIMNET_NEED(need(t, prefix + "." + part, {width}));
    }
    return {};
}

Result affine(WeightTable& t, const std::string& prefix, std::uint64_t width) {
    VESTRAL_REDIMNET_NEED(need(t, prefix + ".weight", {width}));
    return need(t, prefix + ".bias", {width});
}

Result biased(WeightTable& t, const std::string& prefix, std::initializer_list<std::uint64_t> shape) {
    VESTRAL_REDIMNET_NEED(need(t, prefix + ".weight", shape));
    return need(t, prefix + ".bias", {*shape.begin()});
}

Result block_2d(WeightTable& t, const std::string& p, std::uint64_t c) {
    for (const char* half : {"1", "2"}) {
        VESTRAL_REDIMNET_NEED(need(t, fmt::format("{}.conv{}.weight", p, half), {c, 1, 3, 3}));
        VESTRAL_REDIMNET_NEED(biased(t, fmt::format("{}.conv{}pw", p, half), {c, c, 1, 1}));
        VESTRAL_REDIMNET_NEED(batch_norm(t, fmt::format("{}.bn{}", p, half), c));
    }
    return {};
}

Result time_context(WeightTable& t, const std::string& p, std::uint64_t width, const RedimnetStage& s) {
    const std::uint64_t h = s.context_width;
    VESTRAL_REDIMNET_NEED(biased(t, p + ".red_dim_conv.0", {h, width, 1}));
    VESTRAL_REDIMNET_NEED(affine(t, p + ".red_dim_conv.1", h));
    for (std::size_t j = 0; j < s.context_kernels.size(); ++j) {
        const std::string c = fmt::format("{}.tcm.{}", p, j);
        VESTRAL_REDIMNET_NEED(biased(t, c + ".dwconvs.0", {h, 1, s.context_kernels[j]}));
        VESTRAL_REDIMNET_NEED(batch_norm(t, c + ".norm", h));
        VESTRAL_REDIMNET_NEED(biased(t, c + ".pwconv1", {h, h, 1}));
    }
    const std::string a = fmt::format("{}.tcm.{}", p, s.context_kernels.size());
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) VESTRAL_REDIMNET_NEED(biased(t, a + ".attention." + proj, {h, h}));
    VESTRAL_REDIMNET_NEED(affine(t, a + ".layer_norm", h));
    VESTRAL_REDIMNET_NEED(biased(t, a + ".feed_forward.intermediate_dense", {h, h}));
    VESTRAL_REDIMNET_NEED(biased(t, a + ".feed_forward.output_dense", {h, h}));
    VESTRAL_REDIMNET_NEED(affine(t, a + ".final_layer_norm", h));
    return biased(t, p + ".exp_dim_conv", {width, h, 1});
}

}  // namespace

StageIndices stage_indices(const RedimnetGeometry& g, std::size_t stage) {
    StageIndices at;
    const RedimnetStage& s = g.stages[stage];
    at.has_squeeze = s.block_width != s.freq_stride * g.stage_channels(stage);
    at.squeeze = at.first_block + s.blocks;
    // The reshape to 1-D sits between the squeeze (or the last block) and the time-context block.
    at.context = at.squeeze + (at.has_squeeze ? 1 : 0) + 1;
    at.group_norm = at.context + 2;  // after the upsampling
    return at;
}

bool is_training_only(std::string_view name) { return name.ends_with(".num_batches_tracked"); }

void drop_leading_unit_dims(EmbedderWeights& weights) {
    for (auto& [name, tensor] : weights) {
        auto& shape = tensor.shape;
        while (shape.size() > 1 && shape.front() == 1) shape.erase(shape.begin());
    }
}

std::expected<RedimnetShapes, EmbedderWeightsError> check_redimnet_tensors(const EmbedderWeights& weights, const RedimnetGeometry& g) {
    WeightTable t(weights);
    RedimnetShapes shapes;
    auto kernel = t.shape_of("spec.torchfbank.2.real_kernel_pt", 3);
    if (!kernel) return std::unexpected(kernel.error());
    shapes.spectrum_bins = (*kernel)[0], shapes.window = (*kernel)[2];
    VESTRAL_REDIMNET_NEED(need(t, "spec.torchfbank.1.flipped_filter", {1, 1, 2}));
    VESTRAL_REDIMNET_NEED(need(t, "spec.torchfbank.2.real_kernel_pt", {shapes.spectrum_bins, 1, shapes.window}));
    VESTRAL_REDIMNET_NEED(need(t, "spec.torchfbank.2.image_kernel_pt", {shapes.spectrum_bins, 1, shapes.window}));
    VESTRAL_REDIMNET_NEED(need(t, "spec.torchfbank.2.melbanks_pt", {g.mel_bins, shapes.spectrum_bins, 1}));
    if (shapes.window < g.hop) {
        return std::unexpected(EmbedderWeightsError::other(
            fmt::format("the STFT kernels are {} samples long, shorter than the hop of {}", shapes.window, g.hop)));
    }

    const std::uint64_t width = g.width();
    VESTRAL_REDIMNET_NEED(biased(t, "stem.0", {g.channels, 1, 3, 3}));
    VESTRAL_REDIMNET_NEED(affine(t, "stem.1", g.channels));
    VESTRAL_REDIMNET_NEED(affine(t, "stem_gnorm", width));
    for (std::size_t i = 0; i < g.stages.size(); ++i) {
        const RedimnetStage& s = g.stages[i];
        const StageIndices at = stage_indices(g, i);
        const std::string p = fmt::format("stage{}", i);
        const std::uint64_t c = g.stage_channels(i), wide = s.block_width;
        VESTRAL_REDIMNET_NEED(need(t, p + ".0.w", {1, i + 1, width, 1}));
        VESTRAL_REDIMNET_NEED(biased(t, p + ".2", {wide, c / std::gcd(c, wide), s.freq_stride, g.cumulative_time_stride(i)}));
        for (std::uint64_t b = 0; b < s.blocks; ++b) VESTRAL_REDIMNET_NEED(block_2d(t, fmt::format("{}.{}.conv_block", p, at.first_block + b), wide));
        if (at.has_squeeze) {
            VESTRAL_REDIMNET_NEED(biased(t, fmt::format("{}.{}.0", p, at.squeeze), {s.freq_stride * c, wide, 1, 1}));
            VESTRAL_REDIMNET_NEED(batch_norm(t, fmt::format("{}.{}.1", p, at.squeeze), s.freq_stride * c));
        }
        VESTRAL_REDIMNET_NEED(time_context(t, fmt::format("{}.{}", p, at.context), width, s));
        VESTRAL_REDIMNET_NEED(affine(t, fmt::format("{}.{}", p, at.group_norm), width));
    }
    const std::size_t n = g.stages.size();
    VESTRAL_REDIMNET_NEED(need(t, "fin_wght1d.w", {1, n + 1, width, 1}));
    VESTRAL_REDIMNET_NEED(biased(t, "head", {g.head_channels, g.stage_channels(n), 1, 1}));
    const std::uint64_t rows = g.pooled_rows();
    auto bottleneck = t.shape_of("pool.linear1.weight", 3);
    if (!bottleneck) return std::unexpected(bottleneck.error());
    shapes.pool_bottleneck = (*bottleneck)[0];
    VESTRAL_REDIMNET_NEED(biased(t, "pool.linear1", {shapes.pool_bottleneck, 3 * rows, 1}));
    VESTRAL_REDIMNET_NEED(biased(t, "pool.linear2", {rows, shapes.pool_bottleneck, 1}));
    VESTRAL_REDIMNET_NEED(batch_norm(t, "bn", 2 * rows));
    VESTRAL_REDIMNET_NEED(biased(t, "linear", {g.embedding, 2 * rows}));
    VESTRAL_REDIMNET_NEED(t.nothing_else());
    return shapes;
}

#undef VESTRAL_REDIMNET_NEED

}  // namespace vestral::models::redimnet
