/*
 * Turns log-mel features into one speaker embedding with a single ggml graph.
 * compute_redimnet_embedding cuts the features to whole time strides, unfolds them into 3x3
 * patches on the host, then builds the network through RedimnetGraph. The stem and the stages each
 * yield a [width, T] map at full time resolution. That common shape lets a stage start from a
 * weighted sum of the stem and the stages before it, and lets the head sum the complete list.
 * Pooling then removes time and a linear layer gives the embedding. Results are read back strictly
 * in the order they were registered.
 */
#include "models/redimnet/encoder/embedding_graph.h"

#include <fmt/format.h>

#include "nn/depthwise_time_conv.h"
#include "nn/graph_run.h"
#include "nn/linear.h"
#include "nn/norm.h"

namespace vestral::models::redimnet {

using namespace ggml_runtime;

namespace {

std::uint64_t dim(const ggml_tensor* x, int i) { return static_cast<std::uint64_t>(x->ne[i]); }

// Every map is channel fastest: 1-D maps [width, T], 2-D maps [channels, frequency, T].
class RedimnetGraph {
public:
    RedimnetGraph(GraphBuilder& b, const RedimnetRuntime& rt) : b_(b), rt_(rt), g_(rt.geometry) {}

    // [width, T]: groups of width/groups adjacent channels normalised over their channels and time.
    ggml_tensor* group_norm(ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
        // With width 8, 2 groups and 3 frames, per is 4: [8, 3] is viewed as [4, 2, 3], swapped to
        // [4, 3, 2] and flattened to two rows of 12 values. Each row is one group over the whole
        // clip, which is what the norm along the first axis needs.
        const std::uint64_t width = dim(x, 0), frames = dim(x, 1), groups = g_.channels, per = width / groups;
        // A permute only changes strides, so the data must be made contiguous before it can be
        // reshaped into rows.
        ggml_tensor* grouped = b_.cont(b_.permute(b_.reshape_3d(x, per, groups, frames, "redimnet_group_split"), 0, 2, 1, 3, "redimnet_group_split"),
                                       "redimnet_group_split");
        ggml_tensor* normed = b_.norm(b_.reshape_2d(grouped, per * frames, groups, "redimnet_group_rows"), 1e-5f, "redimnet_group_norm");
        // The same swap undoes the split, so channels are back in their first order before the
        // scale and shift are applied.
        ggml_tensor* back = b_.cont(b_.permute(b_.reshape_3d(normed, per, frames, groups, "redimnet_group_merge"), 0, 2, 1, 3, "redimnet_group_merge"),
                                    "redimnet_group_merge");
        return b_.add(b_.mul(b_.reshape_2d(back, width, frames, "redimnet_group_merge"), weight, "redimnet_group_scale"), bias, "redimnet_group_shift");
    }

    // Weights pair with maps by position: weights[i] belongs to the i-th map, with the stem at 0.
    // The list must not be empty, since the first map starts the sum.
    ggml_tensor* aggregate(const std::vector<ggml_tensor*>& maps, const std::vector<ggml_tensor*>& weights) {
        ggml_tensor* sum = b_.mul(maps[0], weights[0], "redimnet_aggregate");
        for (std::size_t i = 1; i < maps.size(); ++i) sum = b_.add(sum, b_.mul(maps[i], weights[i], "redimnet_aggregate"), "redimnet_aggregate");
        return sum;
    }

    // A 1x1 convolution done as a matrix product: frequency and time are folded into one axis, so
    // each column is one position's channel vector. The output channel count is taken from the
    // product, so it may differ from the input's, while f and T are restored from x.
    ggml_tensor* pointwise(ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, const char* label) {
        const std::uint64_t c = dim(x, 0), rest = static_cast<std::uint64_t>(ggml_nelements(x)) / c;
        ggml_tensor* y = nn::linear(b_, b_.reshape_2d(x, c, rest, label), weight, bias, label);
        return b_.reshape_3d(y, dim(y, 0), dim(x, 1), dim(x, 2), label);
    }

    // [c, f, T] 3x3 depthwise, padding 1, no bias.
    ggml_tensor* depthwise_3x3(ggml_tensor* x, ggml_tensor* kernel) {
        Conv2dParams p;
        p.p0 = p.p1 = 1;
        // The convolution wants channels on the third axis, so [c, f, T] becomes [f, T, c] here,
        // and the permute after it restores [c, f, T]. Padding by one on both sides makes up for
        // the two positions a 3-wide kernel loses, so f and T survive for the residual in
        // block_2d.
        ggml_tensor* image = b_.permute(x, 2, 0, 1, 3, "redimnet_block_depthwise");
        return b_.contiguous(b_.permute(b_.conv_2d_dw_channels(kernel, image, p, "redimnet_block_depthwise"), 1, 2, 0, 3, "redimnet_block_depthwise"),
                             "redimnet_block_depthwise");
    }

    // The result is added to x, so the second pointwise must give back x's channel count.
    ggml_tensor* block_2d(ggml_tensor* x, const Block2dTensors& w) {
        ggml_tensor* y = b_.relu(pointwise(depthwise_3x3(x, w.depthwise1), w.pointwise1, w.pointwise1_bias, "redimnet_block_pointwise1"),
                                 "redimnet_block_relu1");
        // No statistics are computed here: the norm is a stored scale and shift, applied after the
        // activation.
        y = b_.add(b_.mul(y, w.norm1_scale, "redimnet_block_norm1"), w.norm1_shift, "redimnet_block_norm1");
        y = pointwise(depthwise_3x3(y, w.depthwise2), w.pointwise2, w.pointwise2_bias, "redimnet_block_pointwise2");
        return b_.relu(b_.add(y, x, "redimnet_block_residual"), "redimnet_block_relu2");
    }

    // [c, f, T] → [wide, f/sf, T/st]: a kernel the size of its stride, as one product over patches.
    ggml_tensor* downsample(ggml_tensor* x, std::uint64_t sf, std::uint64_t st, ggml_tensor* weight, ggml_tensor* bias) {
        // Example: [16, 72, 8] with sf 2 and st 2 is viewed as [32, 36, 2, 4], swapped to [32, 2,
        // 36, 4] and flattened to 144 patches of 64 values. Inside a patch the channel runs
        // fastest, then the frequency offset, then the time offset, and the weight's input axis
        // must follow that order. The divisions must be exact, or the reshapes would not cover x.
        const std::uint64_t c = dim(x, 0), f = dim(x, 1) / sf, t = dim(x, 2) / st;
        ggml_tensor* split = b_.reshape_4d(x, c * sf, f, st, t, "redimnet_downsample_patches");
        ggml_tensor* patches = b_.cont(b_.permute(split, 0, 2, 1, 3, "redimnet_downsample_patches"), "redimnet_downsample_patches");
        ggml_tensor* y = nn::linear(b_, b_.reshape_2d(patches, c * sf * st, f * t, "redimnet_downsample_patches"), weight, bias, "redimnet_downsample");
        return b_.reshape_3d(y, dim(weight, 1), f, t, "redimnet_downsample");
    }

    // Works in a narrower space: x is reduced to h channels, passes the ConvNeXt steps and one
    // attention layer, and is expanded again to be added to the untouched x.
    ggml_tensor* context(ggml_tensor* x, const ContextTensors& w, const RedimnetStage& s) {
        const std::uint64_t frames = dim(x, 1), h = s.context_width;
        ggml_tensor* y = nn::linear(b_, x, w.reduce, w.reduce_bias, "redimnet_context_reduce");
        y = nn::layer_norm(b_, y, 1e-6f, w.norm_weight, w.norm_bias, {"redimnet_context_norm", "redimnet_context_norm", "redimnet_context_norm"});
        for (const ConvNextTensors& c : w.convs) {
            ggml_tensor* d = nn::depthwise_time_conv(b_, y, c.depthwise, h, c.kernel,
                                                     {"redimnet_convnext_kernel", "redimnet_convnext_input", "redimnet_convnext_conv", "redimnet_convnext_output"});
            // Flattening to [h, frames] requires the convolution to keep the frame count; geometry
            // checks admit only odd kernels for this. The bias is a separate add after the
            // convolution.
            d = b_.gelu_erf(b_.add(b_.reshape_2d(d, h, frames, "redimnet_convnext_output"), c.depthwise_bias, "redimnet_convnext_bias"), "redimnet_convnext_gelu");
            y = b_.add(y, nn::linear(b_, d, c.pointwise, c.pointwise_bias, "redimnet_convnext_pointwise"), "redimnet_convnext_residual");
        }
        // The width per head divides exactly, because the geometry check refuses a context width
        // that is not a multiple of the head count.
        const nn::Wav2Vec2LayerDims dims{h, g_.attention_heads, h / g_.attention_heads, frames, 1e-6f, nn::FfnActivation::Gelu};
        y = nn::wav2vec2_post_norm_layer(b_, y, w.attention, dims);
        return b_.add(x, nn::linear(b_, y, w.expand, w.expand_bias, "redimnet_context_expand"), "redimnet_context_residual");
    }

    // `maps` holds the stem and the outputs of the stages before i. The result has the same
    // [width, T] shape, so the caller can append it for the next stage.
    ggml_tensor* stage(const std::vector<ggml_tensor*>& maps, std::size_t i) {
        const RedimnetStage& s = g_.stages[i];
        const StageTensors& w = rt_.stages[i];
        // c and f describe the map before this stage's own frequency stride, while st includes
        // this stage's time stride. Maps come in at full time resolution, so the whole stride is
        // applied anew: time strides 1, 2, 2 give st 1, 2, 4.
        const std::uint64_t c = g_.stage_channels(i), f = g_.stage_frequencies(i), st = g_.cumulative_time_stride(i), frames = dim(maps[0], 1);
        ggml_tensor* x = b_.reshape_3d(aggregate(maps, w.aggregate), c, f, frames, "redimnet_to_2d");
        x = downsample(x, s.freq_stride, st, w.downsample, w.downsample_bias);
        for (const Block2dTensors& block : w.blocks) x = block_2d(x, block);
        // The blocks may run wider than the map. For the flattening below, channels times
        // frequency rows must equal the width again: with a width of 1152 and 36 rows left, that
        // takes 32 channels.
        if (w.squeeze) x = pointwise(x, w.squeeze, w.squeeze_bias, "redimnet_squeeze");
        ggml_tensor* y = context(b_.reshape_2d(x, g_.width(), frames / st, "redimnet_to_1d"), w.context, s);
        if (st > 1) {
            // Each column is repeated st times in place, so with st 2 the columns a, b become a,
            // a, b, b. The repeat needs its own axis between width and time; repeating along time
            // would give a, b, a, b.
            ggml_tensor* column = b_.reshape_3d(y, g_.width(), 1, frames / st, "redimnet_upsample");
            y = b_.reshape_2d(b_.repeat_4d(column, g_.width(), st, frames / st, 1, "redimnet_upsample"), g_.width(), frames, "redimnet_upsample");
        }
        return group_norm(y, w.norm_weight, w.norm_bias);
    }

    // [rows, T] → [2·rows]: attention over time from the map and its global mean and spread, then
    // the attended mean and spread; with it the global spread [1, rows].
    std::pair<ggml_tensor*, ggml_tensor*> attentive_pooling(ggml_tensor* x) {
        const std::uint64_t rows = dim(x, 0), frames = dim(x, 1);
        // Mean and softmax run along the first axis, so time has to come first.
        ggml_tensor* by_time = b_.cont(b_.transpose(x, "redimnet_pool_transpose"), "redimnet_pool_transpose");  // [T, rows]
        ggml_tensor* mean = b_.mean(by_time, "redimnet_pool_mean");                                              // [1, rows]
        ggml_tensor* spread = b_.mean(b_.sqr(b_.sub(by_time, mean, "redimnet_pool_centre"), "redimnet_pool_square"), "redimnet_pool_spread");
        const float unbiased = static_cast<float>(frames) / static_cast<float>(frames - 1);
        ggml_tensor* deviation = b_.sqrt(b_.add(b_.scale(spread, unbiased, "redimnet_pool_variance"), rt_.variance_floor, "redimnet_pool_floor"),
                                         "redimnet_pool_std");
        // Turns one statistic per row into a [rows, T] map with the same column at each frame, so
        // it can be joined to x.
        auto broadcast = [&](ggml_tensor* v) {
            return b_.repeat_4d(b_.reshape_2d(v, rows, 1, "redimnet_pool_context"), rows, frames, 1, 1, "redimnet_pool_context");
        };
        // Stacks x, mean and deviation into [3·rows, T]. The order must match the input layout of
        // the attention weight.
        ggml_tensor* context = b_.concat(b_.concat(x, broadcast(mean), 0, "redimnet_pool_context"), broadcast(deviation), 0, "redimnet_pool_context");
        ggml_tensor* hidden = b_.tanh(nn::linear(b_, context, rt_.attend, rt_.attend_bias, "redimnet_pool_attend"), "redimnet_pool_tanh");
        ggml_tensor* scores = nn::linear(b_, hidden, rt_.score, rt_.score_bias, "redimnet_pool_score");
        // Back to [T, rows], so that each row gets its own weights over time, summing to one.
        ggml_tensor* alpha = b_.soft_max(b_.cont(b_.transpose(scores, "redimnet_pool_alpha"), "redimnet_pool_alpha"), "redimnet_pool_alpha");
        const float total = static_cast<float>(frames);
        // The mean times the frame count is a sum. Weights 0.5 and 0.5 on values 1 and 3 give a
        // mean of 1, times 2 is mu = 2; the squares give 5, so the variance is 5 − 4 = 1.
        ggml_tensor* mu = b_.scale(b_.mean(b_.mul(alpha, by_time, "redimnet_pool_weighted"), "redimnet_pool_mu"), total, "redimnet_pool_mu");
        ggml_tensor* second = b_.scale(b_.mean(b_.mul(alpha, b_.sqr(by_time, "redimnet_pool_square2"), "redimnet_pool_weighted2"), "redimnet_pool_second"),
                                       total, "redimnet_pool_second");
        // max(v, floor) as relu(v − floor) + floor.
        ggml_tensor* variance = b_.sub(second, b_.sqr(mu, "redimnet_pool_mu2"), "redimnet_pool_sigma2");
        // Rounding can push the difference of two close numbers slightly below zero; the floor
        // keeps the square root real.
        ggml_tensor* floored = b_.add(b_.relu(b_.sub(variance, rt_.variance_floor, "redimnet_pool_clamp"), "redimnet_pool_clamp"), rt_.variance_floor,
                                      "redimnet_pool_clamp");
        ggml_tensor* sigma = b_.sqrt(floored, "redimnet_pool_sigma");
        ggml_tensor* pooled = b_.concat(b_.reshape_1d(mu, rows, "redimnet_pool_flat"), b_.reshape_1d(sigma, rows, "redimnet_pool_flat"), 0, "redimnet_pool_concat");
        return {pooled, deviation};
    }

    ggml_tensor* head(const std::vector<ggml_tensor*>& maps) {
        const std::size_t n = g_.stages.size();
        // Index n, one past the last stage, gives the channels and rows left after the strides of
        // the whole network.
        const std::uint64_t c = g_.stage_channels(n), f = g_.stage_frequencies(n), frames = dim(maps[0], 1);
        ggml_tensor* x = b_.reshape_3d(aggregate(maps, rt_.final_aggregate), c, f, frames, "redimnet_head_2d");
        ggml_tensor* y = pointwise(x, rt_.head, rt_.head_bias, "redimnet_head");  // [out, f, T]
        // Rows ordered channel-major, as the pooling reads them.
        ggml_tensor* rows = b_.cont(b_.permute(y, 1, 0, 2, 3, "redimnet_head_rows"), "redimnet_head_rows");
        return b_.reshape_2d(rows, g_.pooled_rows(), frames, "redimnet_head_rows");
    }

private:
    // Only references are held, and g_ points into rt_, so builder and runtime must outlive this
    // object.
    GraphBuilder& b_;
    const RedimnetRuntime& rt_;
    const RedimnetGeometry& g_;
};

// 3x3 "same" patches of the features for the stem, [9, F, T] (tap = 3·frequency offset + time offset).
std::vector<float> stem_patches(const audio_frontend::FeatureMatrix& features, std::uint64_t frames) {
    const std::uint64_t bins = features.width;
    std::vector<float> out(9 * bins * frames, 0.0f);
    for (std::uint64_t t = 0; t < frames; ++t) {
        for (std::uint64_t f = 0; f < bins; ++f) {
            for (std::uint64_t df = 0; df < 3; ++df) {
                for (std::uint64_t dt = 0; dt < 3; ++dt) {
                    // Signed, because the first row and frame look one step before the start,
                    // where an unsigned index would wrap.
                    const std::int64_t ff = std::int64_t(f + df) - 1, tt = std::int64_t(t + dt) - 1;
                    // Taps outside the features keep the zero they were filled with, which is the
                    // padding. The bound is the shortened frame count, so a frame past the last
                    // whole stride counts as zero even if the features hold it.
                    if (ff < 0 || tt < 0 || ff >= std::int64_t(bins) || tt >= std::int64_t(frames)) continue;
                    // With 72 bins, t 1, f 2, df 1 and dt 2, value 146 (frame 2, bin 2) goes to
                    // slot 74·9 + 5 = 671.
                    out[(t * bins + f) * 9 + df * 3 + dt] = features.values[std::uint64_t(tt) * bins + std::uint64_t(ff)];
                }
            }
        }
    }
    return out;
}

}  // namespace

std::expected<std::vector<float>, std::string> compute_redimnet_embedding(RedimnetRuntime& rt, const audio_frontend::FeatureMatrix& features,
                                                                          RedimnetTaps* taps) {
    const RedimnetGeometry& g = rt.geometry;
    // Rounded down so that each stage's time division is exact: with a total stride of 4, 103
    // frames become 100. Fewer frames than one stride round to zero and are refused below.
    const std::uint64_t stride = g.total_time_stride(), frames = features.frames / stride * stride;
    if (features.width != g.mel_bins || frames == 0) {
        return std::unexpected(fmt::format("redimnet features are {} frames of {} bins, need at least {} frames of {} bins", features.frames,
                                           features.width, stride, g.mel_bins));
    }
    const std::vector<float> patches = stem_patches(features, frames);
    auto computed = nn::compute_graph_once(*rt.runner, [&](GraphBuilder& b) {
        RedimnetGraph net(b, rt);
        ggml_tensor* input = b.new_input(GGML_TYPE_F32, {9, g.mel_bins * frames}, "redimnet_stem_patches", "new_stem_patches");
        ggml_tensor* stem = nn::linear(b, input, rt.stem, rt.stem_bias, "redimnet_stem");
        // The layer norm works on the channels of each single position, so it must run before bins
        // and channels are merged into one width for the group norm.
        stem = nn::layer_norm(b, stem, 1e-6f, rt.stem_norm_weight, rt.stem_norm_bias, {"redimnet_stem_norm", "redimnet_stem_norm", "redimnet_stem_norm"});
        stem = net.group_norm(b.reshape_2d(stem, g.width(), frames, "redimnet_stem_1d"), rt.stem_group_weight, rt.stem_group_bias);
        std::vector<ggml_tensor*> maps{stem};
        // Stage i sees i + 1 maps, so its aggregation needs as many weights.
        for (std::size_t i = 0; i < g.stages.size(); ++i) maps.push_back(net.stage(maps, i));
        ggml_tensor* head = net.head(maps);
        const auto [pooled, spread] = net.attentive_pooling(head);
        nn::GraphOnce io{{nn::linear(b, pooled, rt.embedding, rt.embedding_bias, "redimnet_embedding")},
                         {{input, patches, "redimnet_stem_patches", "upload_stem_patches"}}};
        // The read order is embedding, stem, stages, head, spread, pooled; the next() calls below
        // rely on it.
        std::vector<ggml_tensor*> tapped = maps;
        tapped.insert(tapped.end(), {head, spread, pooled});
        if (taps) io.read(tapped);
        return io;
    });
    if (!computed) return std::unexpected(computed.error().to_string("redimnet"));
    std::vector<float> embedding = computed->next();
    // Braced initialisers are evaluated left to right, so each next() takes the result meant for
    // its field. With parentheses that order would not be guaranteed.
    if (taps) *taps = {computed->next(), computed->next(g.stages.size()), computed->next(), computed->next(), computed->next()};
    return embedding;
}

}  // namespace vestral::models::redimnet
