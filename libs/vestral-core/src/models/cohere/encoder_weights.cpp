/*
 * Turns the encoder tensors of a pack into host-side payloads and adds up the bytes they hold. The
 * build goes through one CohereWeightReads: first the subsampling convolutions and the two
 * projections, then block after block, and the failure state of that reader is tested after the
 * fixed tensors and again after each block. A block's batch norm is folded straight after its
 * reads, because the fold rewrites the kernel and bias in place and needs all four batch-norm
 * vectors. The byte quote walks the finished structure and has to name the same fields that the
 * reads fill.
 */
#include "models/cohere/encoder_weights.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "common/expected_chain.h"
#include "models/cohere/switches.h"
#include "models/cohere/tensor_contract.h"
#include "models/cohere/weight_reads.h"
#include "nn/depthwise_batch_norm.h"

namespace vestral::models::cohere {
namespace {

constexpr std::uint32_t kF32 = 0, kF16 = 1;

// Rank 2 becomes rank 4 by adding two leading ones, so {256, 256} turns into {1, 1, 256, 256}. The
// leading dimensions are the fastest-varying ones, which makes this a 1x1 kernel with the same
// values in the same order. Other ranks pass through unchanged.
CohereTensorPayload pad_pointwise_conv_dims(CohereTensorPayload weight) {
    if (weight.dims.size() == 2) weight.dims.insert(weight.dims.begin(), {1, 1});
    // The payload carries dimensions of its own; they need the same padding or they would disagree
    // with weight.dims.
    if (weight.payload && weight.payload->platform_dims.size() == 2) weight.payload->platform_dims.insert(weight.payload->platform_dims.begin(), {1, 1});
    return weight;
}

// The hyperparameters give only one side of this matrix, so the other is taken from the pack's
// entry. With d = 1280, both {4096, 1280} and {1280, 4096} give other = 4096; a matrix with no
// side equal to d is refused.
std::expected<CohereMatrixPayload, CohereTensorError> read_cohere_pre_out_weight(const GgufTensorReader& reader, std::uint64_t d) {
    constexpr std::string_view kName = "enc.pre.out.weight";
    using Read = std::expected<CohereMatrixPayload, CohereTensorError>;
    return and_then(find_cohere_payload_entry(reader, kName), [&](const ggml_runtime::GgufTensorMetadata* entry) -> Read {
        const auto& dims = entry->dims;
        if (dims.size() != 2) return std::unexpected(CohereTensorError::invalid_shape(kName, ggml_runtime::format_dims(dims), "expected rank-2 matrix"));
        std::uint64_t other = 0;
        if (dims[0] == d) other = dims[1];
        else if (dims[1] == d) other = dims[0];
        else return std::unexpected(CohereTensorError::invalid_shape(kName, ggml_runtime::format_dims(dims), fmt::format("expected one dimension to equal {}", d)));
        return read_cohere_matrix_payload(reader, kName, d, other, true, true);
    });
}

// Convolutions 3 and 6 are pointwise and may be stored with rank 2 or 4; 0, 2 and 5 must have rank
// 4. The weight is read first because the bias length comes from its dimensions, and a failed
// weight skips the bias read.
std::expected<CohereSubsamplingConv, CohereTensorError> read_subsampling(const GgufTensorReader& reader, int n) {
    const auto weight_name = fmt::format("enc.pre.conv.{}.weight", n);
    std::expected<CohereTensorPayload, CohereTensorError> weight;
    if (n == 3 || n == 6) {
        const std::uint64_t ranks[] = {2, 4};
        const std::uint64_t required[] = {kCohereSubsamplingChannels};
        weight = read_cohere_conv_payload(reader, weight_name, ranks, required, kF32);
        if (weight) weight = pad_pointwise_conv_dims(std::move(*weight));
    } else {
        weight = read_cohere_rank_n_payload(reader, weight_name, 4, n == 0 ? kF32 : kF16);
    }
    // The length is computed from w before the inner lambda moves it away, and that lambda runs
    // only once the bias has been read.
    return and_then(std::move(weight), [&](CohereTensorPayload w) {
        return transform_value(read_cohere_vector_payload(reader, fmt::format("enc.pre.conv.{}.bias", n), conv_channel_width(w), false),
                               [&](CohereVectorPayload bias) { return CohereSubsamplingConv{std::move(w), std::move(bias)}; });
    });
}

// The folded kernel, its channel axis and the range of the scales, NaNs passed over.
void print_fold_line(const CohereTensorPayload& w, std::size_t axis, std::span<const float> scale) {
    // Starting from opposite infinities lets the first number replace both bounds. If there is no
    // number at all, the line shows inf and -inf.
    float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
    for (float s : scale) {
        if (std::isnan(s)) continue;
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    std::fputs(fmt::format("vestral cohere bn-fold: tensor='{}' dims={} channel_axis={} scale_min={:.6f} scale_max={:.6f}\n", w.name,
                           ggml_runtime::format_dims(w.dims), axis, lo, hi)
                   .c_str(),
               stderr);
}

// Returns no error of its own: a failed read is recorded in `reads`, so the caller must test that
// before it keeps the block. The numeric indices are positions in the name list, so a change in
// that list's order has to be followed here.
CohereEncoderLayerWeights read_encoder_block(CohereWeightReads& reads, const CohereHyperparameters& h, std::uint64_t n) {
    const auto names = cohere_encoder_layer_tensor_names(n);
    const auto d = h.encoder_d_model, f = h.encoder_ffn_dim;
    const std::uint64_t ranks[] = {2, 3};
    // The first pointwise convolution doubles the channels, which is why its bias below is also 2
    // * d long.
    const std::uint64_t pw1[] = {2 * d, d}, dw[] = {d, h.encoder_conv_kernel}, pw2[] = {d, d};
    const std::span<const std::string> all(names);
    auto vec = [&](std::size_t i, std::uint64_t len) { return reads.vector(names[i], len, false); };
    CohereEncoderLayerWeights b;
    // In read order: the suffix order of the names.
    b.ff1 = read_cohere_ffn(reads, all.subspan(0, 6), d, f, false);
    // The ranges join without gaps: names 0 to 5 are the first feed-forward, 6 to 15 the
    // attention, and single names follow from 16.
    b.attn = read_cohere_attention(reads, all.subspan(6, 10), d, false);
    b.attn_pos_weight = reads.matrix(names[16], d, d);
    b.attn_pos_bias_u = reads.exact(names[17], h.encoder_head_dim, h.encoder_n_heads);
    b.attn_pos_bias_v = reads.exact(names[18], h.encoder_head_dim, h.encoder_n_heads);
    b.conv_norm_weight = vec(19, d);
    b.conv_norm_bias = vec(20, d);
    b.conv_pw1_weight = reads.ranked(names[21], ranks, pw1, true);
    b.conv_pw1_bias = vec(22, 2 * d);
    b.conv_dw_weight = reads.ranked(names[23], ranks, dw, false);
    b.conv_dw_bias = vec(24, d);
    b.conv_bn_weight = vec(25, d);
    b.conv_bn_bias = vec(26, d);
    b.conv_bn_mean = vec(27, d);
    b.conv_bn_var = vec(28, d);
    b.conv_pw2_weight = reads.ranked(names[29], ranks, pw2, true);
    b.conv_pw2_bias = vec(30, d);
    // Takes names 31 to 36, leaving 37 and 38 for the output norm.
    b.ff2 = read_cohere_ffn(reads, all.subspan(31, 6), d, f, false);
    b.out_norm_weight = vec(37, d);
    b.out_norm_bias = vec(38, d);
    return b;
}

}  // namespace

// The braces fill the fields in declaration order, so reordering the three bools in the struct
// would silently swap the switches.
CohereEncoderWeightSwitches CohereEncoderWeightSwitches::from_environment() {
    return {cohere_switch_present(kCohereDisableBnFold), cohere_switch_present(kCohereDebugBnFold), cohere_switch_present(kCohereDebugConvDims)};
}

// The largest dimension counts as the channel width: {3, 3, 1, 256} gives 256. The empty case is
// handled apart because std::ranges::max needs at least one element.
std::uint64_t conv_channel_width(const CohereTensorPayload& weight) {
    return weight.dims.empty() ? 0 : std::ranges::max(weight.dims);
}

// Both spans must hold at least `channels` values, since first() does not accept a larger count;
// the fold checks the widths before it calls this. A gamma of 3 with a variance of 4 gives about
// 1.5.
std::vector<float> batchnorm_scale(std::span<const float> gamma, std::span<const float> variance, std::uint64_t channels) {
    return nn::depthwise_batch_norm_scale(gamma.first(channels), variance.first(channels));
}

// Batch norm after a convolution computes scale * (x - mean) + beta per channel, which is again a
// scaled kernel plus a bias. With scale 2, bias 0.5, mean 0.25 and beta 1, the merged bias is 2 *
// 0.25 + 1 = 1.5.
std::expected<void, CohereTensorError> fold_conformer_conv_batchnorm(CohereEncoderLayerWeights& block, std::uint64_t d, bool debug) {
    auto& w = block.conv_dw_weight;
    auto& bias = block.conv_dw_bias.values;
    const auto& gamma = block.conv_bn_weight.values;
    const auto& beta = block.conv_bn_bias.values;
    const auto& mean = block.conv_bn_mean.values;
    const auto& var = block.conv_bn_var.values;
    // Both checks come before the first write, so a refused block keeps its values as read.
    FirstFailure<CohereTensorError> check;
    check.refuse_if(bias.size() != d || gamma.size() != d || beta.size() != d || mean.size() != d || var.size() != d, [&] {
        return CohereTensorError::invalid_shape(w.name,
                                                fmt::format("conv_dw_bias={} conv_bn_weight={} conv_bn_bias={} conv_bn_mean={} conv_bn_var={} expected={}",
                                                            bias.size(), gamma.size(), beta.size(), mean.size(), var.size(), d),
                                                "conformer conv batchnorm fold requires per-channel tensors with matching width");
    });
    // The channel axis is recognised by its length alone, so exactly one may match. With d = 1280,
    // {9, 1, 1280} passes, while a kernel as long as d would leave two candidates.
    check.refuse_if(std::ranges::count(w.dims, d) != 1, [&] {
        return CohereTensorError::invalid_shape(w.name, ggml_runtime::format_dims(w.dims),
                                                fmt::format("conformer conv batchnorm fold expected exactly one axis with channel width {}", d));
    });
    if (!check) return std::move(check).failure();
    const auto axis = static_cast<std::size_t>(std::ranges::find(w.dims, d) - w.dims.begin());
    const auto scale = batchnorm_scale(gamma, var, d);
    if (debug) print_fold_line(w, axis, scale);
    // Counts the neighbouring values that share one channel, the product of the dimensions before
    // the axis. {9, 1, 1280} has axis 2 and inner = 9; {1280, 9} has axis 0 and inner = 1.
    std::uint64_t inner = 1;
    for (std::size_t i = 0; i < axis; ++i) inner *= w.dims[i];
    nn::fold_depthwise_batch_norm(w.values, bias, scale, beta, mean, inner);
    // The payload stands for the kernel as it was read. Dropping it leaves the folded values as
    // the only version.
    w.payload.reset();
    return {};
}

std::expected<CohereEncoderWeights, CohereTensorError> build_cohere_encoder_weights(const GgufTensorReader& reader,
                                                                                   const CohereHyperparameters& h,
                                                                                   const CohereEncoderWeightSwitches& switches) {
    CohereEncoderWeights out;
    // Matched by position with `numbers` below: the pointer at index i must be the field for
    // convolution numbers[i].
    CohereSubsamplingConv* convs[] = {&out.pre_conv0, &out.pre_conv2, &out.pre_conv3, &out.pre_conv5, &out.pre_conv6};
    const int numbers[] = {0, 2, 3, 5, 6};
    CohereWeightReads reads(reader);
    for (std::size_t i = 0; i < 5; ++i) *convs[i] = reads.take([&] { return read_subsampling(reader, numbers[i]); });
    out.pre_out_weight = reads.take([&] { return read_cohere_pre_out_weight(reader, h.encoder_d_model); });
    out.pre_out_bias = reads.vector("enc.pre.out.bias", h.encoder_d_model, false);
    out.proj_weight = reads.matrix("enc.proj.weight", h.decoder_d_model, h.encoder_d_model);
    out.proj_bias = reads.vector("enc.proj.bias", h.decoder_d_model, false);
    if (reads.failed()) return std::unexpected(reads.error());
    out.layers.reserve(h.encoder_n_layers);
    for (std::uint64_t n = 0; n < h.encoder_n_layers; ++n) {
        auto block = read_encoder_block(reads, h, n);
        // Running the fold through `reads` lets the test on the next line catch its error like
        // that of a read.
        if (!switches.disable_bn_fold) reads.take([&] { return fold_conformer_conv_batchnorm(block, h.encoder_d_model, switches.debug_bn_fold); });
        if (reads.failed()) return std::unexpected(reads.error());
        // One block is enough for the printout, as every block is read against the same expected
        // dimensions.
        if (n == 0 && switches.debug_conv_dims) {
            std::fputs(fmt::format("vestral cohere conv dims: pw1={} dw={} pw2={}\n", ggml_runtime::format_dims(block.conv_pw1_weight.dims),
                                   ggml_runtime::format_dims(block.conv_dw_weight.dims), ggml_runtime::format_dims(block.conv_pw2_weight.dims))
                           .c_str(),
                       stderr);
        }
        out.layers.push_back(std::move(block));
    }
    return out;
}

std::expected<std::uint64_t, std::string> quote_cohere_encoder_weights(const CohereEncoderWeights& w) {
    CohereWeightQuote q;
    const CohereSubsamplingConv* convs[] = {&w.pre_conv0, &w.pre_conv2, &w.pre_conv3, &w.pre_conv5, &w.pre_conv6};
    for (const auto* c : convs) q.tensor(c->weight, "cohere encoder tensor weight");
    q.weight(w.pre_out_weight, "cohere encoder matrix weight");
    q.weight(w.proj_weight, "cohere encoder matrix weight");
    for (const auto* c : convs) q.weight(c->bias, "cohere encoder vector weight");
    q.weight(w.pre_out_bias, "cohere encoder vector weight");
    q.weight(w.proj_bias, "cohere encoder vector weight");
    // Charges capacity instead of size, as spare slots take memory too. This covers the structs
    // themselves; the loop below adds what their payloads hold.
    q.capacity("cohere encoder layers", w.layers.capacity(), sizeof(CohereEncoderLayerWeights));
    for (const auto& b : w.layers) {
        // The lists in this loop are written by hand: 9 matrices, 3 tensors and 27 vectors,
        // together the 39 names a block reads. A field added to the block but not here would be
        // missing from the total.
        for (const auto* m : {&b.ff1.up_weight, &b.ff1.down_weight, &b.attn.q_weight, &b.attn.k_weight, &b.attn.v_weight, &b.attn.o_weight,
                              &b.attn_pos_weight, &b.ff2.up_weight, &b.ff2.down_weight}) {
            q.weight(*m, "cohere encoder layer matrix");
        }
        for (const auto* t : {&b.conv_pw1_weight, &b.conv_dw_weight, &b.conv_pw2_weight}) q.tensor(*t, "cohere encoder layer tensor");
        for (const auto* v : {&b.ff1.norm_weight, &b.ff1.norm_bias, &b.ff1.up_bias, &b.ff1.down_bias, &b.attn.norm_weight, &b.attn.norm_bias,
                              &b.attn.q_bias, &b.attn.k_bias, &b.attn.v_bias, &b.attn.o_bias, &b.attn_pos_bias_u, &b.attn_pos_bias_v,
                              &b.conv_norm_weight, &b.conv_norm_bias, &b.conv_pw1_bias, &b.conv_dw_bias, &b.conv_bn_weight, &b.conv_bn_bias,
                              &b.conv_bn_mean, &b.conv_bn_var, &b.conv_pw2_bias, &b.ff2.norm_weight, &b.ff2.norm_bias, &b.ff2.up_bias,
                              &b.ff2.down_bias, &b.out_norm_weight, &b.out_norm_bias}) {
            q.weight(*v, "cohere encoder layer vector");
        }
    }
    return q.result();
}

}  // namespace vestral::models::cohere
