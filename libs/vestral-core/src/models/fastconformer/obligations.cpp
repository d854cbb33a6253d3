/*
 * Turns a geometry into the ordered list of tensors an encoder pack must hold, each with its name,
 * its shape and the text for a mismatch. The subsampling entries come first, then one run of
 * entries per layer, in layer order. The count is derived from the same builders, so it follows
 * any entry added to them. Sizes too large for 64 bits become the maximum value instead of
 * wrapping to a small number that a real tensor could match.
 */
#include "models/fastconformer/obligations.h"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>

#include "common/checked_math.h"

namespace vestral::models::fastconformer {

namespace {

// Stands in for a size that cannot be represented or derived, such as the bins of a zero mel
// count.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// For tensors whose dimensions must all match, in ggml order with the fastest-varying one first.
TensorObligation exact(std::string name, std::vector<std::uint64_t> dims, const char* message) {
    return {std::move(name), registry::ExactDims{std::move(dims)}, message};
}
// For biases, norms and other vectors, where a length is the whole requirement.
TensorObligation span(std::string name, std::uint64_t n, const char* message) {
    return {std::move(name), registry::VectorLen{n}, message};
}

// ceil(n_mels / 8) per channel; saturating.
std::uint64_t subsampled_mel_bins(std::uint64_t n_mels) { return n_mels == 0 ? kMax : ((n_mels - 1) >> 3) + 1; }

}  // namespace

// Gives twelve entries: a kernel and a bias for each of the five stages, then the weight and bias
// of the linear projection.
std::vector<TensorObligation> fastconformer_subsampling_obligations(const FastConformerGeometry& g) {
    const std::uint64_t c = g.subsampling_channels;
    constexpr const char* kBias = "subsampling conv bias must span the declared channel count";
    struct Stage {
        std::uint64_t index;
        std::vector<std::uint64_t> dims;
        const char* message;
    };
    // The third dimension is the input channels per group. It is 1 for conv0 because the mel input
    // has a single channel, and 1 for the depthwise stages because each channel is filtered alone;
    // the pointwise kernels mix all c channels into c.
    const Stage stages[] = {
        {0, {3, 3, 1, c}, "subsampling conv0 must be the ordinary 3x3 [kw,kh,IC=1,OC=channels] kernel"},
        {2, {3, 3, 1, c}, "subsampling conv2 must be the depthwise 3x3 [kw,kh,1,channels] kernel"},
        {3, {1, 1, c, c}, "subsampling conv3 must be the pointwise 1x1 [1,1,channels,channels] kernel"},
        {5, {3, 3, 1, c}, "subsampling conv5 must be the depthwise 3x3 [kw,kh,1,channels] kernel"},
        {6, {1, 1, c, c}, "subsampling conv6 must be the pointwise 1x1 [1,1,channels,channels] kernel"},
    };
    std::vector<TensorObligation> out;
    out.reserve(12);
    for (const Stage& s : stages) {
        out.push_back(exact(fmt::format("enc.sub.layers.{}.weight", s.index), s.dims, s.message));
        out.push_back(span(fmt::format("enc.sub.layers.{}.bias", s.index), c, kBias));
    }
    // With 80 mels, (79 >> 3) + 1 = 10 bins remain, so 256 channels need [2560, hidden_size]. The
    // encoder graph flattens its stages to this same width.
    out.push_back(exact("enc.sub.linear.weight", {saturating_mul(c, subsampled_mel_bins(g.n_mels)), g.hidden_size},
                        "subsampling linear must be ggml [flatten, hidden] for mul_mat (channels * freq' -> hidden_size)"));
    out.push_back(span("enc.sub.linear.bias", g.hidden_size, "subsampling linear bias must span hidden_size"));
    return out;
}

// Gives 39 entries when the geometry has linear biases and 28 when it does not. The layer index
// goes only into the names; the shapes are the same for every layer.
std::vector<TensorObligation> fastconformer_layer_obligations(const FastConformerGeometry& g, std::uint64_t layer) {
    const std::uint64_t h = g.hidden_size, f = g.ffn_dim;
    // From 2^63 upwards doubling would wrap, with 2^63 itself giving 0.
    const std::uint64_t h2 = h >= (std::uint64_t{1} << 63) ? kMax : 2 * h;
    std::vector<TensorObligation> out;
    out.reserve(39);
    auto name = [&](const char* suffix) { return fmt::format("enc.blk.{}.{}", layer, suffix); };
    auto add_exact = [&](const char* suffix, std::vector<std::uint64_t> dims, const char* message) {
        out.push_back(exact(name(suffix), std::move(dims), message));
    };
    auto add_span = [&](const char* suffix, std::uint64_t n, const char* message) { out.push_back(span(name(suffix), n, message)); };
    // Covers the biases of linear and convolution weights only. Norm biases go through add_span
    // and are required whether or not linear_biases is set.
    auto add_bias = [&](const char* suffix, std::uint64_t n, const char* message) {
        if (g.linear_biases) add_span(suffix, n, message);
    };
    // Adds one feed-forward half of the block: norm, up to ffn_dim, back down to hidden_size. For
    // layer 0, ffn("ff1", "first") starts with enc.blk.0.ff1.norm.weight. The entries are pushed
    // directly because their texts are composed here with the ordinal.
    auto ffn = [&](const char* which, const char* ordinal) {
        const std::string p(which);
        const std::string norm_w = p + ".norm.weight", norm_b = p + ".norm.bias", up_w = p + ".up.weight", up_b = p + ".up.bias",
                          down_w = p + ".down.weight", down_b = p + ".down.bias";
        const std::string m_gamma = fmt::format("{} FFN pre-norm gamma must span hidden_size", ordinal);
        const std::string m_beta = fmt::format("{} FFN pre-norm beta must span hidden_size", ordinal);
        const std::string m_up = fmt::format("{} FFN up projection must be ggml [hidden, ffn] for mul_mat", ordinal);
        const std::string m_up_b = fmt::format("{} FFN up bias must span ffn_dim", ordinal);
        const std::string m_down = fmt::format("{} FFN down projection must be ggml [ffn, hidden] for mul_mat", ordinal);
        const std::string m_down_b = fmt::format("{} FFN down bias must span hidden_size", ordinal);
        out.push_back({name(norm_w.c_str()), registry::VectorLen{h}, m_gamma});
        out.push_back({name(norm_b.c_str()), registry::VectorLen{h}, m_beta});
        out.push_back({name(up_w.c_str()), registry::ExactDims{{h, f}}, m_up});
        if (g.linear_biases) out.push_back({name(up_b.c_str()), registry::VectorLen{f}, m_up_b});
        out.push_back({name(down_w.c_str()), registry::ExactDims{{f, h}}, m_down});
        if (g.linear_biases) out.push_back({name(down_b.c_str()), registry::VectorLen{h}, m_down_b});
    };
    ffn("ff1", "first");
    add_span("attn.norm.weight", h, "attention pre-norm gamma must span hidden_size");
    add_span("attn.norm.bias", h, "attention pre-norm beta must span hidden_size");
    // All three projections are square, so splitting into heads does not show in their shapes.
    for (const char* x : {"q", "k", "v"}) {
        const std::string w = fmt::format("attn.{}.weight", x), b = fmt::format("attn.{}.bias", x);
        add_exact(w.c_str(), {h, h}, "attention projection must be ggml [hidden, hidden] for mul_mat");
        add_bias(b.c_str(), h, "attention projection bias must span hidden_size");
    }
    add_exact("attn.out.weight", {h, h}, "attention output projection must be ggml [hidden, hidden] for mul_mat");
    add_bias("attn.out.bias", h, "attention output bias must span hidden_size");
    // This projection has no bias entry, even when linear_biases is set.
    add_exact("attn.pos.weight", {h, h}, "relative position projection must be ggml [hidden, hidden] for mul_mat");
    // One learned vector of head_dim values per head: 8 heads of 128 give [128, 8]. These two are
    // not linear biases, so they are always required.
    add_exact("attn.pos_bias_u", {g.head_dim, g.n_heads},
              "Transformer-XL pos_bias_u must be ggml [head_dim, n_heads] after importer reverse");
    add_exact("attn.pos_bias_v", {g.head_dim, g.n_heads},
              "Transformer-XL pos_bias_v must be ggml [head_dim, n_heads] after importer reverse");
    add_span("conv.norm.weight", h, "conv module pre-norm gamma must span hidden_size");
    add_span("conv.norm.bias", h, "conv module pre-norm beta must span hidden_size");
    // Twice the width because a GLU uses one half to gate the other, which brings the result back
    // to hidden_size for the depthwise step.
    add_exact("conv.pw1.weight", {h, h2}, "conv pointwise1 must be ggml [hidden, 2*hidden] for mul_mat (GLU)");
    add_bias("conv.pw1.bias", h2, "conv pointwise1 bias must span 2*hidden_size");
    // The middle 1 marks a depthwise kernel, with one filter of conv_kernel taps for each of the h
    // channels.
    add_exact("conv.dw.weight", {g.conv_kernel, 1, h}, "depthwise conv kernel must be [conv_kernel, 1, hidden_size] for the graph reshape");
    add_bias("conv.dw.bias", h, "depthwise conv bias must span hidden_size");
    // The running mean and variance are needed beside gamma and beta, because at inference
    // BatchNorm normalises with stored statistics, not with those of the batch.
    add_span("conv.bn.weight", h, "conv BatchNorm gamma must span hidden_size");
    add_span("conv.bn.bias", h, "conv BatchNorm beta must span hidden_size");
    add_span("conv.bn.mean", h, "conv BatchNorm running mean must span hidden_size");
    add_span("conv.bn.var", h, "conv BatchNorm running variance must span hidden_size");
    add_exact("conv.pw2.weight", {h, h}, "conv pointwise2 must be ggml [hidden, hidden] for mul_mat");
    add_bias("conv.pw2.bias", h, "conv pointwise2 bias must span hidden_size");
    ffn("ff2", "second");
    add_span("out.norm.weight", h, "block output post-norm gamma must span hidden_size");
    add_span("out.norm.bias", h, "block output post-norm beta must span hidden_size");
    return out;
}

std::vector<TensorObligation> fastconformer_encoder_obligations(const FastConformerGeometry& g) {
    std::vector<TensorObligation> out = fastconformer_subsampling_obligations(g);
    // With zero layers the result is the twelve subsampling entries alone.
    for (std::uint64_t layer = 0; layer < g.n_layers; ++layer) {
        auto list = fastconformer_layer_obligations(g, layer);
        out.insert(out.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
    return out;
}

// Layer 0 can speak for all layers since their lists are equally long. For 24 layers with biases
// this gives 12 + 39 * 24 = 948. Only one layer's list is built, so a huge n_layers costs no
// memory here and saturates the result.
std::uint64_t count_fastconformer_obligations(const FastConformerGeometry& g) {
    const std::uint64_t s = fastconformer_subsampling_obligations(g).size();
    const std::uint64_t l = fastconformer_layer_obligations(g, 0).size();
    return saturating_add(s, saturating_mul(l, g.n_layers));
}

}  // namespace vestral::models::fastconformer
