/*
 * Reads the encoder's weights into host memory and adds up the memory they hold. Loading goes from
 * the embedding through the stacks and their layers to the output bias, and sizes found in one
 * tensor set what the next must have, so the order of reads matters. Each loader runs its steps
 * through a FirstFailure, which skips later steps after an error and gives that error back from
 * result. The quote functions walk the same structure and add to one running sum, so a field added
 * to a loader needs a matching quote.
 */
#include "models/xasr_zipformer/encoder/weights.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "host_memory/host_state_quote.h"

namespace vestral::models::xasr_zipformer {

namespace {

using E = XasrWeightError;

// The loaders below stop at the first failure: no read runs after it.
using Load = FirstFailure<E>;

// The width n of the weight [a, n] comes from its bias, read first.
XasrWeightResult<XasrLinear> load_xasr_linear_from_bias(const XasrWeightSource& src, const std::string& prefix, std::uint64_t a) {
    // The width is not known in advance, so the bias length supplies it and the weight is then
    // held to [a, n]. With a = 4 and 16 bias values the weight must be [4, 16].
    Load f;
    auto bias = f.then([&] { return read_xasr_tensor(src, prefix + ".bias"); });
    const std::uint64_t n = bias.values.size();
    // The bias must have one dimension that agrees with its value count; six values shaped {2, 3}
    // are refused.
    f.refuse_if(bias.dims.size() != 1 || bias.dims[0] != n, [&] { return E{E::DimsMismatch{bias.name, bias.dims, {n}}}; });
    XasrLinear linear;
    linear.weight = f.then([&] { return read_xasr_native_matrix_exact(src, prefix + ".weight", a, n); });
    linear.bias = std::move(bias.values);
    return std::move(f).result(std::move(linear));
}

// Used where both widths are already known: a is the input width, b the output width and the bias
// length.
XasrWeightResult<XasrLinear> load_xasr_linear_exact(const XasrWeightSource& src, const std::string& prefix, std::uint64_t a, std::uint64_t b) {
    XasrLinear linear;
    Load f;
    linear.weight = f.then([&] { return read_xasr_native_matrix_exact(src, prefix + ".weight", a, b); });
    linear.bias = f.then([&] { return read_xasr_vector(src, prefix + ".bias", b); });
    return std::move(f).result(std::move(linear));
}

// No sizes are passed in, so the caller states no expectation; src, which carries the contract
// map, is the only thing the readers get besides the name.
XasrWeightResult<XasrLinear> load_xasr_pinned_linear(const XasrWeightSource& src, const std::string& prefix) {
    XasrLinear linear;
    Load f;
    linear.weight = f.then([&] { return read_xasr_pinned_native_matrix(src, prefix + ".weight"); });
    linear.bias = f.then([&] { return read_xasr_pinned_vector(src, prefix + ".bias"); });
    return std::move(f).result(std::move(linear));
}

XasrWeightResult<XasrConv> load_xasr_conv(const XasrWeightSource& src, const std::string& prefix) {
    XasrConv conv;
    Load f;
    // The weight keeps its dims, because the layer graph takes the kernel length from the first of
    // them.
    conv.weight = f.then([&] { return read_xasr_tensor(src, prefix + ".weight"); });
    conv.bias = f.then([&] { return read_xasr_pinned_vector(src, prefix + ".bias"); });
    return std::move(f).result(std::move(conv));
}

XasrWeightResult<XasrInOutProjection> load_xasr_in_out_projection(const XasrWeightSource& src, const std::string& prefix, std::string_view module,
                                                                  std::uint64_t d) {
    XasrInOutProjection p;
    Load f;
    const std::string base = fmt::format("{}.{}", prefix, module);
    p.in_proj = f.then([&] { return load_xasr_linear_from_bias(src, base + ".in_proj", d); });
    // Must follow the input projection, whose output width is this one's input width. With d = 4
    // and a 16-wide in_proj, out_proj must be [16, 4].
    p.out_proj = f.then([&] { return load_xasr_linear_exact(src, base + ".out_proj", p.in_proj.weight.output_dim, d); });
    return std::move(f).result(std::move(p));
}

// The causal and chunkwise kernel lengths are not compared here; the layer graph refuses a pair
// that does not fit together.
XasrWeightResult<XasrConvModuleWeights> load_xasr_conv_module(const XasrWeightSource& src, const std::string& prefix, std::string_view module) {
    XasrConvModuleWeights m;
    Load f;
    const std::string base = fmt::format("{}.{}", prefix, module);
    m.in_proj = f.then([&] { return load_xasr_pinned_linear(src, base + ".in_proj"); });
    m.causal_conv = f.then([&] { return load_xasr_conv(src, base + ".depthwise_conv.causal_conv"); });
    m.chunkwise_conv = f.then([&] { return load_xasr_conv(src, base + ".depthwise_conv.chunkwise_conv"); });
    m.chunkwise_conv_scale = f.then([&] { return read_xasr_tensor(src, base + ".depthwise_conv.chunkwise_conv_scale"); });
    m.out_proj = f.then([&] { return load_xasr_pinned_linear(src, base + ".out_proj"); });
    return std::move(f).result(std::move(m));
}

// s must be a valid index into the metadata's per-stack lists, since they are read without a
// bounds check.
XasrWeightResult<XasrEncoderLayerWeights> load_layer(const XasrWeightSource& src, const XasrZipformerMetadata& md, std::uint64_t s, std::uint64_t l) {
    const std::string p = xasr_layer_prefix(s, l);
    const std::uint64_t d = md.encoder_dims[s];
    XasrEncoderLayerWeights w;
    Load f;
    w.feed_forward1 = f.then([&] { return load_xasr_in_out_projection(src, p, "feed_forward1", d); });
    w.feed_forward2 = f.then([&] { return load_xasr_in_out_projection(src, p, "feed_forward2", d); });
    w.feed_forward3 = f.then([&] { return load_xasr_in_out_projection(src, p, "feed_forward3", d); });
    // Read ahead of the attention input projection because its output width is part of the width
    // expected there.
    w.self_attn_weights_linear_pos = f.then([&] { return read_xasr_native_matrix(src, p + ".self_attn_weights.linear_pos.weight"); });
    std::uint64_t width = 0;
    // Queries and keys take heads · query_head_dim columns each, and the position queries the
    // rest. With 4 heads of 32 and a position width of 16 that is 128 · 2 + 16 = 272, which the
    // layer graph cuts at 0, 128 and 256.
    const bool overflows = __builtin_mul_overflow(md.num_heads[s], md.query_head_dims[s], &width) || __builtin_mul_overflow(width, 2, &width) ||
                           __builtin_add_overflow(width, w.self_attn_weights_linear_pos.output_dim, &width);
    // On overflow `width` holds a wrapped number; refusing here keeps the next read from being
    // checked against it.
    f.refuse_if(overflows, [&] { return E{E::ExpectationOverflow{fmt::format("{}.self_attn_weights.in_proj expected output width overflows", p)}}; });
    w.self_attn_weights_in_proj = f.then([&] { return load_xasr_linear_exact(src, p + ".self_attn_weights.in_proj", d, width); });
    w.self_attn1 = f.then([&] { return load_xasr_in_out_projection(src, p, "self_attn1", d); });
    w.self_attn2 = f.then([&] { return load_xasr_in_out_projection(src, p, "self_attn2", d); });
    w.nonlin_attention_in_proj = f.then([&] { return load_xasr_linear_from_bias(src, p + ".nonlin_attention.in_proj", d); });
    // The input projection splits into three parts of a third each; a remainder column is left unread.
    const std::uint64_t nonlin_third = w.nonlin_attention_in_proj.weight.output_dim / 3;
    // This input width becomes n in the layer graph, which cuts the input projection at 0, n and
    // 2n. A projection 12 wide gives n = 4.
    w.nonlin_attention_out_proj = f.then([&] { return load_xasr_linear_exact(src, p + ".nonlin_attention.out_proj", nonlin_third, d); });
    w.conv_module1 = f.then([&] { return load_xasr_conv_module(src, p, "conv_module1"); });
    w.conv_module2 = f.then([&] { return load_xasr_conv_module(src, p, "conv_module2"); });
    w.norm_bias = f.then([&] { return read_xasr_pinned_vector(src, p + ".norm.bias"); });
    // The graph build uses the first value of this vector as a plain float, whereas it looks up
    // the norm bias and bypass scales as backend tensors by name.
    w.norm_log_scale = f.then([&] { return read_xasr_pinned_vector(src, p + ".norm.log_scale"); });
    w.bypass_scale = f.then([&] { return read_xasr_pinned_vector(src, p + ".bypass.bypass_scale"); });
    w.bypass_mid_scale = f.then([&] { return read_xasr_pinned_vector(src, p + ".bypass_mid.bypass_scale"); });
    return std::move(f).result(std::move(w));
}

XasrWeightResult<XasrEncoderStackWeights> load_xasr_encoder_stack(const XasrWeightSource& src, const XasrZipformerMetadata& md, std::uint64_t s) {
    XasrEncoderStackWeights stack;
    Load f;
    stack.layers.reserve(md.num_encoder_layers[s]);
    // Testing f in the loop condition ends it after the first failed layer. The entry pushed for
    // that layer is never seen, since result then returns the error.
    for (std::uint64_t l = 0; f && l < md.num_encoder_layers[s]; ++l) stack.layers.push_back(f.then([&] { return load_layer(src, md, s, l); }));
    // Stack 0 has neither tensor, so its two optionals stay empty and the quote skips them.
    if (s >= 1) {
        stack.downsample_bias = f.then([&] { return read_xasr_pinned_vector(src, fmt::format("encoder.encoders.{}.downsample.bias", s)); });
        stack.out_combiner_scale = f.then([&] { return read_xasr_pinned_vector(src, fmt::format("encoder.encoders.{}.out_combiner.bypass_scale", s)); });
    }
    stack.stack_index = s;
    stack.encoder_dim = md.encoder_dims[s];
    stack.downsampling_factor = md.downsampling_factors[s];
    return std::move(f).result(std::move(stack));
}

// The quotes below keep the first failure: no count runs after it.
using Quote = FirstFailure<std::string>;

// sum is shared by the whole walk, and each step adds to it in turn. Once a step has failed, the
// later ones leave it alone.
void quote_in_out(Quote& run, const XasrInOutProjection& p, std::uint64_t& sum, std::string_view label) {
    run.then([&] { return quote_xasr_linear(p.in_proj, sum, fmt::format("{} input", label)); });
    run.then([&] { return quote_xasr_linear(p.out_proj, sum, fmt::format("{} output", label)); });
}

// Covers the same five parts as load_xasr_conv_module, including the chunkwise scale, which is a
// plain tensor and not part of either convolution.
void quote_xasr_conv_module(Quote& run, const XasrConvModuleWeights& m, std::uint64_t& sum, std::string_view label) {
    run.then([&] { return quote_xasr_linear(m.in_proj, sum, fmt::format("{} input", label)); });
    run.then([&] { return quote_xasr_conv(m.causal_conv, sum, fmt::format("{} causal", label)); });
    run.then([&] { return quote_xasr_conv(m.chunkwise_conv, sum, fmt::format("{} chunkwise", label)); });
    run.then([&] { return quote_xasr_tensor_values(m.chunkwise_conv_scale, sum, fmt::format("{} chunkwise scale", label)); });
    run.then([&] { return quote_xasr_linear(m.out_proj, sum, fmt::format("{} output", label)); });
}

// Counts what a layer's members hold. The layer records themselves are counted by the caller
// through the vector that contains them, so adding them here would count them twice.
void quote_layer(Quote& run, const XasrEncoderLayerWeights& w, std::uint64_t& sum) {
    using host_memory::add_retained_vec_bytes;
    const std::pair<const XasrInOutProjection*, const char*> in_outs[] = {
        {&w.feed_forward1, "xasr encoder feed forward1"}, {&w.feed_forward2, "xasr encoder feed forward2"},
        {&w.feed_forward3, "xasr encoder feed forward3"}, {&w.self_attn1, "xasr encoder self attention1"},
        {&w.self_attn2, "xasr encoder self attention2"}};
    for (auto [p, label] : in_outs) quote_in_out(run, *p, sum, label);
    run.then([&] { return quote_xasr_linear(w.self_attn_weights_in_proj, sum, "xasr encoder attention qkv projection"); });
    // The position projection has no bias, so it is counted as a bare matrix and not through
    // quote_xasr_linear.
    run.then([&] { return quote_xasr_native_payload(w.self_attn_weights_linear_pos, sum, "xasr encoder attention position projection"); });
    run.then([&] { return quote_xasr_linear(w.nonlin_attention_in_proj, sum, "xasr encoder nonlinear attention input"); });
    run.then([&] { return quote_xasr_linear(w.nonlin_attention_out_proj, sum, "xasr encoder nonlinear attention output"); });
    quote_xasr_conv_module(run, w.conv_module1, sum, "xasr encoder conv module1");
    quote_xasr_conv_module(run, w.conv_module2, sum, "xasr encoder conv module2");
    const std::pair<const std::vector<float>*, const char*> vectors[] = {{&w.norm_bias, "xasr encoder norm bias"},
                                                                         {&w.norm_log_scale, "xasr encoder norm log scale"},
                                                                         {&w.bypass_scale, "xasr encoder bypass scale"},
                                                                         {&w.bypass_mid_scale, "xasr encoder mid bypass scale"}};
    for (auto [v, label] : vectors) run.then([&] { return add_retained_vec_bytes(sum, *v, label); });
}

}  // namespace

// The contract map and the source built on it last only for this call; the returned weights are
// read into their own structures.
XasrWeightResult<XasrEncoderWeights> load_xasr_encoder_weights(const ggml_runtime::GgufTensorReader& reader, const XasrZipformerMetadata& md) {
    const XasrContractMap contract = xasr_runtime_contract_map(md);
    const XasrWeightSource src{reader, contract};
    XasrEncoderWeights w;
    Load f;
    // Pairs each member with its tensor prefix, so one loop can fill all six convolutions. The
    // order of the table decides which failure is reported when several tensors are bad.
    const std::pair<XasrConv XasrEncoderWeights::*, const char*> convs[] = {
        {&XasrEncoderWeights::embed_conv0, "encoder_embed.conv.0"},
        {&XasrEncoderWeights::embed_conv4, "encoder_embed.conv.4"},
        {&XasrEncoderWeights::embed_conv7, "encoder_embed.conv.7"},
        {&XasrEncoderWeights::embed_convnext_depthwise, "encoder_embed.convnext.depthwise_conv"},
        {&XasrEncoderWeights::embed_convnext_pointwise1, "encoder_embed.convnext.pointwise_conv1"},
        {&XasrEncoderWeights::embed_convnext_pointwise2, "encoder_embed.convnext.pointwise_conv2"}};
    for (auto [field, name] : convs) w.*field = f.then([&] { return load_xasr_conv(src, name); });
    w.embed_out = f.then([&] { return load_xasr_pinned_linear(src, "encoder_embed.out"); });
    w.embed_out_norm_bias = f.then([&] { return read_xasr_pinned_vector(src, "encoder_embed.out_norm.bias"); });
    w.embed_out_norm_log_scale = f.then([&] { return read_xasr_pinned_vector(src, "encoder_embed.out_norm.log_scale"); });
    w.stacks.reserve(md.num_stacks);
    // As with the layers of a stack, the loop ends at the first failure, so no later stack is
    // read.
    for (std::uint64_t s = 0; f && s < md.num_stacks; ++s) w.stacks.push_back(f.then([&] { return load_xasr_encoder_stack(src, md, s); }));
    w.downsample_output_bias = f.then([&] { return read_xasr_pinned_vector(src, "encoder.downsample_output.bias"); });
    return std::move(f).result(std::move(w));
}

// Starts from zero and, on failure, returns only the message and drops the partial sum.
std::expected<std::uint64_t, std::string> quote_xasr_encoder_weights(const XasrEncoderWeights& w) {
    std::uint64_t sum = 0;
    if (auto ok = quote_xasr_encoder_weights(w, sum); !ok) return std::unexpected(std::move(ok.error()));
    return sum;
}

// Adds to the sum it is given, so the encoder can be one part of a larger total. On failure, sum
// may already include the parts counted before the error, so a caller should not use it then.
std::expected<void, std::string> quote_xasr_encoder_weights(const XasrEncoderWeights& w, std::uint64_t& sum) {
    using host_memory::add_retained_vec_bytes;
    const std::pair<const XasrConv*, const char*> convs[] = {
        {&w.embed_conv0, "xasr encoder embed conv0"}, {&w.embed_conv4, "xasr encoder embed conv4"},
        {&w.embed_conv7, "xasr encoder embed conv7"}, {&w.embed_convnext_depthwise, "xasr encoder embed convnext depthwise"},
        {&w.embed_convnext_pointwise1, "xasr encoder embed convnext pointwise1"}, {&w.embed_convnext_pointwise2, "xasr encoder embed convnext pointwise2"}};
    Quote run;
    for (auto [conv, label] : convs) run.then([&] { return quote_xasr_conv(*conv, sum, label); });
    run.then([&] { return quote_xasr_linear(w.embed_out, sum, "xasr encoder embed output"); });
    run.then([&] { return add_retained_vec_bytes(sum, w.embed_out_norm_bias, "xasr encoder embed norm bias"); });
    run.then([&] { return add_retained_vec_bytes(sum, w.embed_out_norm_log_scale, "xasr encoder embed norm log scale"); });
    // Counts the stack records; the vectors inside them are separate allocations and are added in
    // the loop below.
    run.then([&] { return add_retained_vec_bytes(sum, w.stacks, "xasr encoder stack descriptors"); });
    for (const XasrEncoderStackWeights& stack : w.stacks) {
        run.then([&] { return add_retained_vec_bytes(sum, stack.layers, "xasr encoder layer descriptors"); });
        // The optional is tested before the step is queued, because the step dereferences it.
        if (stack.downsample_bias) run.then([&] { return add_retained_vec_bytes(sum, *stack.downsample_bias, "xasr encoder stack downsample bias"); });
        if (stack.out_combiner_scale) run.then([&] { return add_retained_vec_bytes(sum, *stack.out_combiner_scale, "xasr encoder stack combiner scale"); });
        for (const XasrEncoderLayerWeights& layer : stack.layers) quote_layer(run, layer, sum);
    }
    run.then([&] { return add_retained_vec_bytes(sum, w.downsample_output_bias, "xasr encoder output downsample bias"); });
    // Errors surface only here; the steps above ignore what `then` gives back, as the run itself
    // keeps the first failure.
    return std::move(run).result();
}

}  // namespace vestral::models::xasr_zipformer
