/*
 * Walks the tensors of a network in a fixed order, working out each name and shape from the
 * geometry, and checks a weight table against that walk. check_redimnet_tensors first reads three
 * sizes from the weights themselves, because the metadata lacks them, then feeds them into the
 * walk and compares each shape in its pack form. stage_indices supplies the module numbers in the
 * names, and the runtime builder calls it too, so both agree on where a stage's parts sit. Weights
 * with checkpoint shapes must go through drop_leading_unit_dims before the check.
 */
#include "models/redimnet/import/tensor_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <numeric>

namespace vestral::models::redimnet {
namespace {

using speaker_packs::EmbedderWeights;
using speaker_packs::EmbedderWeightsError;
using speaker_packs::WeightTable;
using Shape = std::vector<std::uint64_t>;

// Hands each tensor to `take` until it declines one; the loops over stages, blocks and kernels
// stop there too, so a geometry's size costs no more than the tensors it reaches.
class Table {
public:
    // Keeps a reference to the callback, so the std::function must outlive the Table.
    explicit Table(const std::function<bool(const RedimnetTensor&)>& take) : take_(take) {}
    void add(std::string name, Shape shape) {
        if (!stopped_) stopped_ = !take_({std::move(name), std::move(shape)});
    }
    bool stopped() const { return stopped_; }
    void batch_norm(const std::string& p, std::uint64_t width) {
        for (const char* part : {"weight", "bias", "running_mean", "running_var"}) add(p + "." + part, {width});
    }
    void affine(const std::string& p, std::uint64_t width) {
        add(p + ".weight", {width});
        add(p + ".bias", {width});
    }
    void biased(const std::string& p, Shape shape) {
        // Read before the move on the next line empties the shape; the bias has one value per
        // output channel.
        const std::uint64_t out = shape.front();
        add(p + ".weight", std::move(shape));
        add(p + ".bias", {out});
    }
private:
    const std::function<bool(const RedimnetTensor&)>& take_;
    bool stopped_ = false;
};

void block_2d(Table& t, const std::string& p, std::uint64_t c) {
    for (const char* half : {"1", "2"}) {
        t.add(fmt::format("{}.conv{}.weight", p, half), {c, 1, 3, 3});
        t.biased(fmt::format("{}.conv{}pw", p, half), {c, c, 1, 1});
        t.batch_norm(fmt::format("{}.bn{}", p, half), c);
    }
}

void time_context(Table& t, const std::string& p, std::uint64_t width, const RedimnetStage& s) {
    const std::uint64_t h = s.context_width;
    t.biased(p + ".red_dim_conv.0", {h, width, 1});
    t.affine(p + ".red_dim_conv.1", h);
    for (std::size_t j = 0; j < s.context_kernels.size() && !t.stopped(); ++j) {
        const std::string c = fmt::format("{}.tcm.{}", p, j);
        t.biased(c + ".dwconvs.0", {h, 1, s.context_kernels[j]});
        t.batch_norm(c + ".norm", h);
        t.biased(c + ".pwconv1", {h, h, 1});
    }
    // The attention layer takes the index after the last kernel: with kernels at tcm.0 to tcm.2 it
    // is tcm.3.
    const std::string a = fmt::format("{}.tcm.{}", p, s.context_kernels.size());
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) t.biased(a + ".attention." + proj, {h, h});
    t.affine(a + ".layer_norm", h);
    t.biased(a + ".feed_forward.intermediate_dense", {h, h});
    t.biased(a + ".feed_forward.output_dense", {h, h});
    t.affine(a + ".final_layer_norm", h);
    t.biased(p + ".exp_dim_conv", {width, h, 1});
}

}  // namespace

StageIndices stage_indices(const RedimnetGeometry& g, std::size_t stage) {
    StageIndices at;
    const RedimnetStage& s = g.stages[stage];
    // A squeeze exists when the blocks' width differs from the width the stage must hand on. With
    // 16 channels in and a frequency stride of 2 the target is 32, so blocks 32 wide need none and
    // blocks 48 wide do.
    at.has_squeeze = s.block_width != s.freq_stride * g.stage_channels(stage);
    // With 2 blocks this is 3 + 2 = 5; the context is then 7 and the group norm 9 with a squeeze,
    // or 6 and 8 without. When has_squeeze is false the index must not be used in a name.
    at.squeeze = at.first_block + s.blocks;
    // The reshape to 1-D sits between the squeeze (or the last block) and the time-context block.
    at.context = at.squeeze + (at.has_squeeze ? 1 : 0) + 1;
    at.group_norm = at.context + 2;  // after the upsampling
    return at;
}

bool is_training_only(std::string_view name) { return name.ends_with(".num_batches_tracked"); }

void drop_leading_unit_dims(EmbedderWeights& weights) {
    for (auto& [name, tensor] : weights) tensor.shape = pack_shape(tensor.shape);
}

void for_each_redimnet_tensor(const RedimnetGeometry& g, const RedimnetShapes& shapes, const std::function<bool(const RedimnetTensor&)>& take) {
    Table t(take);
    t.add("spec.torchfbank.1.flipped_filter", {1, 1, 2});
    t.add("spec.torchfbank.2.real_kernel_pt", {shapes.spectrum_bins, 1, shapes.window});
    t.add("spec.torchfbank.2.image_kernel_pt", {shapes.spectrum_bins, 1, shapes.window});
    t.add("spec.torchfbank.2.melbanks_pt", {g.mel_bins, shapes.spectrum_bins, 1});
    const std::uint64_t width = g.width();
    t.biased("stem.0", {g.channels, 1, 3, 3});
    t.affine("stem.1", g.channels);
    t.affine("stem_gnorm", width);
    for (std::size_t i = 0; i < g.stages.size() && !t.stopped(); ++i) {
        const RedimnetStage& s = g.stages[i];
        const StageIndices at = stage_indices(g, i);
        const std::string p = fmt::format("stage{}", i);
        const std::uint64_t c = g.stage_channels(i), wide = s.block_width;
        // One weight per channel for the stem's map and for each earlier stage's, hence i + 1.
        t.add(p + ".0.w", {1, i + 1, width, 1});
        // The kernel spans the cumulative time stride, not the stage's own. The group count is
        // gcd(c, wide): for 24 channels into 36 it is 12, leaving 2 input channels per group.
        t.biased(p + ".2", {wide, c / std::gcd(c, wide), s.freq_stride, g.cumulative_time_stride(i)});
        for (std::uint64_t b = 0; b < s.blocks && !t.stopped(); ++b) block_2d(t, fmt::format("{}.{}.conv_block", p, at.first_block + b), wide);
        if (at.has_squeeze) {
            t.biased(fmt::format("{}.{}.0", p, at.squeeze), {s.freq_stride * c, wide, 1, 1});
            t.batch_norm(fmt::format("{}.{}.1", p, at.squeeze), s.freq_stride * c);
        }
        time_context(t, fmt::format("{}.{}", p, at.context), width, s);
        t.affine(fmt::format("{}.{}", p, at.group_norm), width);
    }
    const std::size_t n = g.stages.size();
    t.add("fin_wght1d.w", {1, n + 1, width, 1});
    t.biased("head", {g.head_channels, g.stage_channels(n), 1, 1});
    const std::uint64_t rows = g.pooled_rows();
    t.biased("pool.linear1", {shapes.pool_bottleneck, 3 * rows, 1});
    t.biased("pool.linear2", {rows, shapes.pool_bottleneck, 1});
    t.batch_norm("bn", 2 * rows);
    t.biased("linear", {g.embedding, 2 * rows});
}

std::vector<std::uint64_t> pack_shape(std::span<const std::uint64_t> shape) {
    // {1, 1, 2} becomes {2}, while {16, 1, 3, 3} is unchanged because inner ones are kept. A shape
    // of ones keeps its last dimension, so {1, 1} gives {1}; the shape needs at least one
    // dimension.
    const auto first = std::ranges::find_if(shape, [](std::uint64_t d) { return d != 1; });
    return {first == shape.end() ? shape.end() - 1 : first, shape.end()};
}

std::expected<RedimnetShapes, EmbedderWeightsError> check_redimnet_tensors(const EmbedderWeights& weights, const RedimnetGeometry& g) {
    WeightTable t(weights);
    RedimnetShapes shapes;
    const auto kernel = t.shape_of("spec.torchfbank.2.real_kernel_pt", 3);
    shapes.spectrum_bins = kernel[0], shapes.window = kernel[2];
    if (shapes.window < g.hop) {
        t.refuse(EmbedderWeightsError::other(fmt::format("the STFT kernels are {} samples long, shorter than the hop of {}", shapes.window, g.hop)));
    }
    // Taken from this tensor's own shape, so the walk then holds pool.linear2 to the same
    // bottleneck.
    shapes.pool_bottleneck = t.shape_of("pool.linear1.weight", 3)[0];
    // Checked as they are named, up to the first refusal: the stages and blocks of a geometry run to
    // 65536 each, far more names than any list could hold.
    for_each_redimnet_tensor(g, shapes, [&](const RedimnetTensor& r) {
        t.need(r.name, pack_shape(r.shape));
        return t.ok();
    });
    if (auto ok = t.finish(); !ok) return std::unexpected(ok.error());
    return shapes;
}

}  // namespace vestral::models::redimnet
