/*
 * Turns checked embedder weights into the tensors of a runtime, in one pass inside the lambda
 * given to filled_runtime. The arena looks values up by state-dict name and takes them as they
 * stand through plain, or makes new tensors through owned where a kernel is reordered, folded,
 * widened or softmaxed. Dimension lists given to the arena run innermost first, the reverse of the
 * checkpoint's order. The index arithmetic relies on the weights having passed
 * check_redimnet_tensors with the same geometry.
 */
#include "models/redimnet/runtime/runtime.h"

#include <fmt/format.h>

#include <cmath>
#include <numeric>

#include "nn/batch_norm.h"
#include "speaker_packs/pack_weight_arena.h"

namespace vestral::models::redimnet {

namespace {

// Epsilon is added to the running variance before the square root, so each norm must be folded
// with its own; the squeeze norms use the smaller one below.
constexpr double kBatchNormEpsilon = 1e-5;
constexpr double kSqueezeNormEpsilon = 1e-6;

class RedimnetArena : public speaker_packs::PackWeightArena {
public:
    using PackWeightArena::PackWeightArena;

    nn::BatchNormAffine batch_norm(const std::string& p, double epsilon) const {
        return nn::batch_norm_affine(values(p + ".weight"), values(p + ".bias"), values(p + ".running_mean"), values(p + ".running_var"), epsilon);
    }
    // A kernel [out, …] and its bias with the batch norm after them folded in.
    std::pair<ggml_tensor*, ggml_tensor*> folded(const std::string& conv, const std::string& norm, double epsilon, std::vector<std::uint64_t> dims) {
        nn::FoldedConv f = nn::fold_batch_norm(values(conv + ".weight"), values(conv + ".bias"), batch_norm(norm, epsilon));
        // Taken before the bias is moved out on the next line.
        const std::uint64_t out = f.bias.size();
        return {owned(dims, std::move(f.kernel)), owned({out}, std::move(f.bias))};
    }
    // A 3x3 depthwise kernel [c, 1, kh, kw] as the runner's [kw, kh, 1, c] over [frequency, time] images.
    ggml_tensor* depthwise_3x3(const std::string& name, std::uint64_t c) {
        const auto& w = values(name);
        std::vector<float> k(w.size());
        for (std::uint64_t ch = 0; ch < c; ++ch) {
            for (std::uint64_t f = 0; f < 3; ++f) {
                // ggml varies the first dimension fastest, so frequency has to become the inner
                // index. In channel 0 the value at f = 0, t = 1 moves from w[1] to k[3].
                for (std::uint64_t t = 0; t < 3; ++t) k[ch * 9 + t * 3 + f] = w[ch * 9 + f * 3 + t];
            }
        }
        return owned({3, 3, 1, c}, std::move(k));
    }
    // Softmax over the stored maps, channel by channel: one [width] weight per map.
    std::vector<ggml_tensor*> aggregate(const std::string& name, std::uint64_t maps, std::uint64_t width) {
        const auto& w = values(name);
        std::vector<std::vector<float>> out(maps, std::vector<float>(width));
        for (std::uint64_t ch = 0; ch < width; ++ch) {
            double top = w[ch], sum = 0;
            // Subtracting the largest value keeps exp in range: the top map contributes exp(0) =
            // 1, so sum is at least 1. Two maps both at 1000 give 0.5 each, where exp(1000) would
            // overflow a double. maps must be at least 1, and a single map gets weight 1.
            for (std::uint64_t n = 1; n < maps; ++n) top = std::max(top, double(w[n * width + ch]));
            for (std::uint64_t n = 0; n < maps; ++n) sum += std::exp(double(w[n * width + ch]) - top);
            for (std::uint64_t n = 0; n < maps; ++n) out[n][ch] = static_cast<float>(std::exp(double(w[n * width + ch]) - top) / sum);
        }
        std::vector<ggml_tensor*> tensors;
        for (auto& v : out) tensors.push_back(owned({width}, std::move(v)));
        return tensors;
    }
};

// A grouped kernel [wide, c/groups, sf, st] whose stride equals its size, as a dense [wide, st·sf·c]
// product over patches laid out (time tap, frequency tap, channel), channel fastest.
std::vector<float> dense_patch_kernel(std::span<const float> w, std::uint64_t c, std::uint64_t wide, std::uint64_t sf, std::uint64_t st) {
    // Patches do not overlap when the stride equals the size, so one matrix product per patch
    // equals the convolution. Entries that would link an output to another group's channels stay
    // at the zero dense is filled with.
    const std::uint64_t groups = std::gcd(c, wide), in_per = c / groups, out_per = wide / groups, patch = st * sf * c;
    std::vector<float> dense(wide * patch, 0.0f);
    for (std::uint64_t o = 0; o < wide; ++o) {
        for (std::uint64_t j = 0; j < in_per; ++j) {
            // Turns a channel within a group into its global index. For c = 4 and wide = 6 there
            // are 2 groups of 2 inputs and 3 outputs, so output 4 is in group 1 and reads channels
            // 2 and 3.
            const std::uint64_t ci = (o / out_per) * in_per + j;
            for (std::uint64_t s = 0; s < sf; ++s) {
                // The source runs time fastest, then frequency, then channel. With c = 4, wide =
                // 6, sf = 2 and st = 1, output 4 at j = 0, s = 1 copies w[17] to dense[38].
                for (std::uint64_t t = 0; t < st; ++t) dense[o * patch + (t * sf + s) * c + ci] = w[((o * in_per + j) * sf + s) * st + t];
            }
        }
    }
    return dense;
}

ContextTensors context_tensors(RedimnetArena& a, const std::string& p, std::uint64_t width, const RedimnetStage& s) {
    const std::uint64_t h = s.context_width;
    ContextTensors c;
    c.reduce = a.plain(p + ".red_dim_conv.0.weight", {width, h});
    c.reduce_bias = a.plain(p + ".red_dim_conv.0.bias", {h});
    c.norm_weight = a.plain(p + ".red_dim_conv.1.weight", {h});
    c.norm_bias = a.plain(p + ".red_dim_conv.1.bias", {h});
    for (std::size_t j = 0; j < s.context_kernels.size(); ++j) {
        const std::string q = fmt::format("{}.tcm.{}", p, j);
        const std::uint64_t k = s.context_kernels[j];
        ConvNextTensors n;
        // The depthwise kernel becomes one flat row of k * h values, so its shape no longer tells
        // the tap count and n.kernel has to carry it.
        std::tie(n.depthwise, n.depthwise_bias) = a.folded(q + ".dwconvs.0", q + ".norm", kBatchNormEpsilon, {k * h});
        n.pointwise = a.plain(q + ".pwconv1.weight", {h, h});
        n.pointwise_bias = a.plain(q + ".pwconv1.bias", {h});
        n.kernel = k;
        c.convs.push_back(n);
    }
    const std::string t = fmt::format("{}.tcm.{}", p, s.context_kernels.size());
    c.attention = nn::published_wav2vec2_layer(t, true, [&](const std::string& name) { return a.published(name); });
    c.expand = a.plain(p + ".exp_dim_conv.weight", {h, width});
    c.expand_bias = a.plain(p + ".exp_dim_conv.bias", {width});
    return c;
}

Block2dTensors block_tensors(RedimnetArena& a, const std::string& p, std::uint64_t c) {
    Block2dTensors b;
    b.depthwise1 = a.depthwise_3x3(p + ".conv1.weight", c);
    b.pointwise1 = a.plain(p + ".conv1pw.weight", {c, c});
    b.pointwise1_bias = a.plain(p + ".conv1pw.bias", {c});
    // This norm comes after the ReLU, so it cannot be merged into the pointwise convolution and
    // stays a separate scale and shift; the second norm is folded into its convolution.
    const nn::BatchNormAffine n1 = a.batch_norm(p + ".bn1", kBatchNormEpsilon);
    b.norm1_scale = a.owned({c}, std::vector<float>(n1.scale.begin(), n1.scale.end()));
    b.norm1_shift = a.owned({c}, std::vector<float>(n1.shift.begin(), n1.shift.end()));
    b.depthwise2 = a.depthwise_3x3(p + ".conv2.weight", c);
    std::tie(b.pointwise2, b.pointwise2_bias) = a.folded(p + ".conv2pw", p + ".bn2", kBatchNormEpsilon, {c, c});
    return b;
}

std::uint64_t arena_tensor_count(const RedimnetGeometry& g) {
    // Budget for the tensors made below: 8 per 2-D block, 4 per context convolution, and i because
    // stage i has i + 1 aggregation weights. Stage 2 with 3 blocks and 4 kernels counts 40 + 24 +
    // 16 + 2 = 82. A tensor added to a block, convolution or stage has to fit in these numbers.
    std::uint64_t n = 32;
    for (std::size_t i = 0; i < g.stages.size(); ++i) n += 40 + 8 * g.stages[i].blocks + 4 * g.stages[i].context_kernels.size() + i;
    return n + g.stages.size();
}

}  // namespace

std::expected<std::unique_ptr<RedimnetRuntime>, std::string> build_redimnet_runtime(const speaker_packs::EmbedderWeights& weights,
                                                                                    const RedimnetGeometry& g, const RedimnetShapes& shapes) {
    return speaker_packs::filled_runtime<RedimnetRuntime, RedimnetArena>(arena_tensor_count(g), weights, "redimnet_weight", [&](RedimnetArena& a, RedimnetRuntime& rt) {
        rt.geometry = g;
        rt.shapes = shapes;
        auto& fe = rt.frontend;
        fe.hop = g.hop, fe.window = shapes.window, fe.spectrum_bins = shapes.spectrum_bins, fe.mel_bins = g.mel_bins;
        const auto& emphasis = a.values("spec.torchfbank.1.flipped_filter");
        fe.emphasis = {emphasis[0], emphasis[1]};
        fe.cosine = a.values("spec.torchfbank.2.real_kernel_pt");
        fe.sine = a.values("spec.torchfbank.2.image_kernel_pt");
        fe.mel = a.values("spec.torchfbank.2.melbanks_pt");
        const std::uint64_t width = g.width();
        // The stem reads one input channel, so its 3x3 kernel is a row of 9 weights per output
        // channel.
        rt.stem = a.plain("stem.0.weight", {9, g.channels});
        rt.stem_bias = a.plain("stem.0.bias", {g.channels});
        rt.stem_norm_weight = a.plain("stem.1.weight", {g.channels});
        rt.stem_norm_bias = a.plain("stem.1.bias", {g.channels});
        rt.stem_group_weight = a.plain("stem_gnorm.weight", {width});
        rt.stem_group_bias = a.plain("stem_gnorm.bias", {width});
        for (std::size_t i = 0; i < g.stages.size(); ++i) {
            const RedimnetStage& s = g.stages[i];
            const StageIndices at = stage_indices(g, i);
            const std::string p = fmt::format("stage{}", i);
            const std::uint64_t c = g.stage_channels(i), wide = s.block_width, st = g.cumulative_time_stride(i);
            StageTensors t;
            t.aggregate = a.aggregate(p + ".0.w", i + 1, width);
            t.downsample = a.owned({st * s.freq_stride * c, wide}, dense_patch_kernel(a.values(p + ".2.weight"), c, wide, s.freq_stride, st));
            t.downsample_bias = a.plain(p + ".2.bias", {wide});
            for (std::uint64_t b = 0; b < s.blocks; ++b) t.blocks.push_back(block_tensors(a, fmt::format("{}.{}.conv_block", p, at.first_block + b), wide));
            // Both squeeze pointers keep their null default when the stage has none.
            if (at.has_squeeze) {
                const std::string q = fmt::format("{}.{}", p, at.squeeze);
                std::tie(t.squeeze, t.squeeze_bias) = a.folded(q + ".0", q + ".1", kSqueezeNormEpsilon, {wide, s.freq_stride * c});
            }
            t.context = context_tensors(a, fmt::format("{}.{}", p, at.context), width, s);
            t.norm_weight = a.plain(fmt::format("{}.{}.weight", p, at.group_norm), {width});
            t.norm_bias = a.plain(fmt::format("{}.{}.bias", p, at.group_norm), {width});
            rt.stages.push_back(std::move(t));
        }
        const std::size_t n = g.stages.size();
        rt.final_aggregate = a.aggregate("fin_wght1d.w", n + 1, width);
        rt.head = a.plain("head.weight", {g.stage_channels(n), g.head_channels});
        rt.head_bias = a.plain("head.bias", {g.head_channels});
        const std::uint64_t rows = g.pooled_rows(), bottleneck = shapes.pool_bottleneck;
        rt.attend = a.plain("pool.linear1.weight", {3 * rows, bottleneck});
        rt.attend_bias = a.plain("pool.linear1.bias", {bottleneck});
        rt.score = a.plain("pool.linear2.weight", {bottleneck, rows});
        rt.score_bias = a.plain("pool.linear2.bias", {rows});
        // linear(bn(x)) = (W·diag(scale))·x + W·shift + b.
        const nn::BatchNormAffine norm = a.batch_norm("bn", kBatchNormEpsilon);
        const auto &w = a.values("linear.weight"), &bias = a.values("linear.bias");
        // The norm comes before the layer, so it scales the columns of W and its shift passes
        // through W into the bias. With W = 2, b = 1, scale 0.5 and shift 3, 2(0.5x + 3) + 1 = x +
        // 7, so the folded weight is 1 and the folded bias 7.
        std::vector<float> folded(w.size()), folded_bias(g.embedding);
        for (std::uint64_t e = 0; e < g.embedding; ++e) {
            // Summed in double and narrowed once at the end, which limits rounding error over the
            // 2 * rows products.
            double sum = bias[e];
            for (std::uint64_t j = 0; j < 2 * rows; ++j) {
                folded[e * 2 * rows + j] = static_cast<float>(w[e * 2 * rows + j] * norm.scale[j]);
                sum += double(w[e * 2 * rows + j]) * norm.shift[j];
            }
            folded_bias[e] = static_cast<float>(sum);
        }
        rt.embedding = a.owned({2 * rows, g.embedding}, std::move(folded));
        rt.embedding_bias = a.owned({g.embedding}, std::move(folded_bias));
        rt.variance_floor = a.owned({1}, {1e-7f});
    });
}

}  // namespace vestral::models::redimnet
