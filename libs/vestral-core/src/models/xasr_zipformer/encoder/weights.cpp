#include "models/xasr_zipformer/encoder/weights.h"

#include <fmt/format.h>

#include <limits>

#include "common/first_failure.h"
#include "host_memory/host_state_quote.h"

namespace vestral::models::xasr_zipformer {

namespace {

using E = XasrWeightError;

// The loaders below stop at the first failure: no read runs after it. Each tests the shapes the
// graph relies on and keeps only what the host reads; a tensor read for its shape is dropped.
using Load = FirstFailure<E>;

// The width h of a projection [a, h] whose h-long bias names it.
XasrWeightResult<std::uint64_t> width_from_bias(const XasrWeightSource& src, const std::string& prefix, std::uint64_t a) {
    Load f;
    auto bias = f.then([&] { return read_xasr_tensor(src, prefix + ".bias"); });
    const std::uint64_t n = bias.values.size();
    f.refuse_if(bias.dims.size() != 1 || bias.dims[0] != n, [&] { return E{E::DimsMismatch{bias.name, bias.dims, {n}}}; });
    f.then([&] { return read_xasr_native_matrix_exact(src, prefix + ".weight", a, n); });
    return std::move(f).result(n);
}

// A projection [a, b] with a b-long bias.
XasrWeightResult<void> check_linear(const XasrWeightSource& src, const std::string& prefix, std::uint64_t a, std::uint64_t b) {
    Load f;
    f.then([&] { return read_xasr_native_matrix_exact(src, prefix + ".weight", a, b); });
    f.then([&] { return read_xasr_vector(src, prefix + ".bias", b); });
    return std::move(f).result();
}

// The hidden width of `{prefix}.{module}`'s input [d, h] and output [h, d] projections.
XasrWeightResult<std::uint64_t> in_out_width(const XasrWeightSource& src, const std::string& prefix, std::string_view module, std::uint64_t d) {
    Load f;
    const std::string base = fmt::format("{}.{}", prefix, module);
    const std::uint64_t h = f.then([&] { return width_from_bias(src, base + ".in_proj", d); });
    f.then([&] { return check_linear(src, base + ".out_proj", h, d); });
    return std::move(f).result(h);
}

// A log scale, pinned to one value; none when the pack's vector is empty.
XasrWeightResult<std::optional<float>> pinned_scalar(const XasrWeightSource& src, const std::string& name) {
    auto values = read_xasr_pinned_vector(src, name);
    if (!values) return std::unexpected(std::move(values.error()));
    if (values->empty()) return std::nullopt;
    return values->front();
}

// A depthwise kernel's length along time; none is 0, which the graph refuses.
XasrWeightResult<std::uint64_t> kernel_len(const XasrWeightSource& src, const std::string& name) {
    auto kernel = read_xasr_tensor(src, name);
    if (!kernel) return std::unexpected(std::move(kernel.error()));
    return kernel->dims.empty() ? 0 : kernel->dims[0];
}

XasrWeightResult<XasrConvModuleWeights> load_conv_module(const XasrWeightSource& src, const std::string& prefix, std::string_view module) {
    XasrConvModuleWeights m;
    Load f;
    const std::string base = fmt::format("{}.{}.depthwise_conv", prefix, module);
    m.causal_len = f.then([&] { return kernel_len(src, base + ".causal_conv.weight"); });
    m.chunk_len = f.then([&] { return kernel_len(src, base + ".chunkwise_conv.weight"); });
    m.chunkwise_conv_scale = f.then([&] { return read_xasr_tensor(src, base + ".chunkwise_conv_scale"); });
    return std::move(f).result(std::move(m));
}

XasrWeightResult<XasrEncoderLayerWeights> load_layer(const XasrWeightSource& src, const XasrZipformerMetadata& md, std::uint64_t s, std::uint64_t l) {
    const std::string p = xasr_layer_prefix(s, l);
    const std::uint64_t d = md.encoder_dims[s];
    XasrEncoderLayerWeights w;
    Load f;
    for (const char* module : {"feed_forward1", "feed_forward2", "feed_forward3"}) f.then([&] { return in_out_width(src, p, module, d); });
    const XasrWeightMatrix pos = f.then([&] { return read_xasr_native_matrix(src, p + ".self_attn_weights.linear_pos.weight"); });
    w.pos_input_dim = pos.input_dim;
    w.pos_output_dim = pos.output_dim;
    std::uint64_t width = 0;
    const bool overflows = __builtin_mul_overflow(md.num_heads[s], md.query_head_dims[s], &width) || __builtin_mul_overflow(width, 2, &width) ||
                           __builtin_add_overflow(width, pos.output_dim, &width);
    f.refuse_if(overflows, [&] { return E{E::ExpectationOverflow{fmt::format("{}.self_attn_weights.in_proj expected output width overflows", p)}}; });
    f.then([&] { return check_linear(src, p + ".self_attn_weights.in_proj", d, width); });
    w.value_dim1 = f.then([&] { return in_out_width(src, p, "self_attn1", d); });
    w.value_dim2 = f.then([&] { return in_out_width(src, p, "self_attn2", d); });
    const std::string nonlin = p + ".nonlin_attention.in_proj";
    const std::uint64_t thrice = f.then([&] { return width_from_bias(src, nonlin, d); });
    // The input projection splits into three equal parts; another width would misalign them.
    f.refuse_if(thrice % 3 != 0, [&] { return E{E::DimsMismatch{compact_xasr_tensor_name(nonlin + ".weight"), {d, thrice}, {d, thrice / 3 * 3}}}; });
    w.nonlin_dim = thrice / 3;
    f.then([&] { return check_linear(src, p + ".nonlin_attention.out_proj", w.nonlin_dim, d); });
    w.conv_module1 = f.then([&] { return load_conv_module(src, p, "conv_module1"); });
    w.conv_module2 = f.then([&] { return load_conv_module(src, p, "conv_module2"); });
    // A missing layer log scale is NaN, which the norm refuses.
    w.norm_log_scale = f.then([&] { return pinned_scalar(src, p + ".norm.log_scale"); }).value_or(std::numeric_limits<float>::quiet_NaN());
    return std::move(f).result(std::move(w));
}

XasrWeightResult<XasrEncoderStackWeights> load_stack(const XasrWeightSource& src, const XasrZipformerMetadata& md, std::uint64_t s) {
    XasrEncoderStackWeights stack;
    Load f;
    stack.layers.reserve(md.num_encoder_layers[s]);
    for (std::uint64_t l = 0; f && l < md.num_encoder_layers[s]; ++l) stack.layers.push_back(f.then([&] { return load_layer(src, md, s, l); }));
    if (s >= 1) stack.downsample_bias = f.then([&] { return read_xasr_pinned_vector(src, fmt::format("encoder.encoders.{}.downsample.bias", s)); });
    stack.encoder_dim = md.encoder_dims[s];
    stack.downsampling_factor = md.downsampling_factors[s];
    return std::move(f).result(std::move(stack));
}

}  // namespace

XasrWeightResult<XasrEncoderWeights> load_xasr_encoder_weights(const ggml_runtime::GgufTensorReader& reader, const XasrZipformerMetadata& md) {
    const XasrContractMap contract = xasr_runtime_contract_map(md);
    const XasrWeightSource src{reader, contract};
    XasrEncoderWeights w;
    Load f;
    w.embed_out_norm_log_scale = f.then([&] { return pinned_scalar(src, "encoder_embed.out_norm.log_scale"); });
    w.stacks.reserve(md.num_stacks);
    for (std::uint64_t s = 0; f && s < md.num_stacks; ++s) w.stacks.push_back(f.then([&] { return load_stack(src, md, s); }));
    w.downsample_output_bias = f.then([&] { return read_xasr_pinned_vector(src, "encoder.downsample_output.bias"); });
    return std::move(f).result(std::move(w));
}

std::expected<std::uint64_t, std::string> quote_xasr_encoder_weights(const XasrEncoderWeights& w) {
    using host_memory::add_retained_vec_bytes;
    std::uint64_t sum = 0;
    FirstFailure<std::string> run;
    run.then([&] { return add_retained_vec_bytes(sum, w.stacks, "xasr encoder stack descriptors"); });
    for (const XasrEncoderStackWeights& stack : w.stacks) {
        run.then([&] { return add_retained_vec_bytes(sum, stack.layers, "xasr encoder layer descriptors"); });
        if (stack.downsample_bias) run.then([&] { return add_retained_vec_bytes(sum, *stack.downsample_bias, "xasr encoder stack downsample bias"); });
        for (const XasrEncoderLayerWeights& layer : stack.layers) {
            run.then([&] { return quote_xasr_tensor_values(layer.conv_module1.chunkwise_conv_scale, sum, "xasr encoder conv module1 chunkwise scale"); });
            run.then([&] { return quote_xasr_tensor_values(layer.conv_module2.chunkwise_conv_scale, sum, "xasr encoder conv module2 chunkwise scale"); });
        }
    }
    run.then([&] { return add_retained_vec_bytes(sum, w.downsample_output_bias, "xasr encoder output downsample bias"); });
    return std::move(run).result([&] { return sum; });
}

}  // namespace vestral::models::xasr_zipformer
