// The encoder, decoder and joiner weights loaded from the imported pack, the reader refusals, and
// the host matrix-vector product's checks.
#include <fmt/format.h>

#include "checkpoint_fixture.h"
#include "models/xasr_zipformer/decoder/device_head.h"
#include "models/xasr_zipformer/decoder/weights.h"
#include "models/xasr_zipformer/encoder/weights.h"

namespace vestral::models::xasr_zipformer {
namespace {

using Weights = test::TorchFolder;

// The encoder keeps the widths that size its caches and views, the log scales, the chunk edge
// scales and the downsample weights, each as the checkpoint holds it, and none of the kernels.
TEST_F(Weights, TheEncoderKeepsOnlyWhatTheHostReads) {
    for (const char* storage : {"f32", "q8_0"}) {
        SCOPED_TRACE(storage);
        test::OpenedPack pack(test::imported_pack(storage));
        ASSERT_TRUE(pack.reader);
        auto w = load_xasr_encoder_weights(*pack.reader, pack.geometry);
        ASSERT_TRUE(w) << fmt_xasr_weight_error(w.error());
        auto stored = [&](const std::string& long_name) {
            auto read = ggml_runtime::read_named_gguf_tensor(*pack.reader, compact_xasr_tensor_name(long_name));
            EXPECT_TRUE(read) << long_name;
            return read ? read->values : std::vector<float>{};
        };
        ASSERT_EQ(w->stacks.size(), 2u);
        EXPECT_EQ(w->embed_out_norm_log_scale, 0.2f);
        EXPECT_FALSE(w->stacks[0].downsample_bias);
        ASSERT_TRUE(w->stacks[1].downsample_bias);
        EXPECT_EQ(*w->stacks[1].downsample_bias, stored("encoder.encoders.1.downsample.bias"));
        EXPECT_EQ(w->downsample_output_bias, stored("encoder.downsample_output.bias"));
        std::uint64_t scale_values = 0;
        for (std::uint64_t s = 0; s < 2; ++s) {
            const XasrEncoderStackWeights& stack = w->stacks[s];
            EXPECT_EQ(stack.encoder_dim, s == 0 ? 32u : 48u);
            EXPECT_EQ(stack.downsampling_factor, s + 1);
            ASSERT_EQ(stack.layers.size(), 1u);
            const XasrEncoderLayerWeights& layer = stack.layers[0];
            const std::uint64_t widths[] = {layer.pos_input_dim, layer.pos_output_dim, layer.nonlin_dim, layer.value_dim1, layer.value_dim2};
            EXPECT_EQ(std::vector<std::uint64_t>(std::begin(widths), std::end(widths)), (std::vector<std::uint64_t>{8, 8, 8, 8, 8}));
            EXPECT_EQ(layer.norm_log_scale, 0.1f);
            const std::pair<const XasrConvModuleWeights*, const char*> modules[] = {{&layer.conv_module1, "conv_module1"}, {&layer.conv_module2, "conv_module2"}};
            for (auto [m, name] : modules) {
                EXPECT_EQ(m->causal_len, 3u) << name;
                EXPECT_EQ(m->chunk_len, 5u) << name;
                EXPECT_EQ(m->chunkwise_conv_scale.dims, (std::vector<std::uint64_t>{2, stack.encoder_dim, 5})) << name;
                EXPECT_EQ(m->chunkwise_conv_scale.values, stored(fmt::format("{}.{}.depthwise_conv.chunkwise_conv_scale", xasr_layer_prefix(s, 0), name)))
                    << name;
                scale_values += m->chunkwise_conv_scale.values.size();
            }
        }
        EXPECT_EQ(scale_values, 2u * 2 * 5 * (32 + 48));
        auto quote = quote_xasr_encoder_weights(*w);
        ASSERT_TRUE(quote) << quote.error();
        // The chunk edge scales and a little bookkeeping: a kernel or a bias kept would not fit.
        EXPECT_GE(*quote, 4 * scale_values);
        EXPECT_LT(*quote, 4 * scale_values + 4096);
    }
}

// Every record the encoder keeps counts in its quote: a vector grown anywhere, in the first layer
// or the last, in a convolution module or a stack's own tensors, grows the quote by its new bytes.
TEST_F(Weights, TheQuoteCountsEveryRetainedVector) {
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.reader);
    auto w = load_xasr_encoder_weights(*pack.reader, pack.geometry);
    ASSERT_TRUE(w) << fmt_xasr_weight_error(w.error());
    ASSERT_EQ(w->stacks.size(), 2u);
    const struct {
        const char* name;
        std::vector<float>* (*pick)(XasrEncoderWeights&);
    } cases[] = {
        {"first layer conv1 chunk scale", [](XasrEncoderWeights& e) { return &e.stacks[0].layers.front().conv_module1.chunkwise_conv_scale.values; }},
        {"last layer conv2 chunk scale", [](XasrEncoderWeights& e) { return &e.stacks.back().layers.back().conv_module2.chunkwise_conv_scale.values; }},
        {"stack downsample bias", [](XasrEncoderWeights& e) { return &*e.stacks[1].downsample_bias; }},
        {"output downsample bias", [](XasrEncoderWeights& e) { return &e.downsample_output_bias; }},
    };
    for (const auto& c : cases) {
        const auto before = quote_xasr_encoder_weights(*w);
        ASSERT_TRUE(before) << before.error();
        std::vector<float>& grown = *c.pick(*w);
        const std::uint64_t added = 1000 - grown.capacity();
        grown.reserve(1000);
        const auto after = quote_xasr_encoder_weights(*w);
        ASSERT_TRUE(after) << after.error();
        EXPECT_EQ(*after - *before, 4 * added) << c.name;
    }
}

TEST_F(Weights, ReadersRefuseInTheirOrder) {
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.reader);
    const XasrContractMap contract = xasr_runtime_contract_map(pack.geometry);
    const XasrWeightSource src{*pack.reader, contract};
    auto text = [](const auto& result) { return result ? std::string("ok") : fmt_xasr_weight_error(result.error()); };
    EXPECT_EQ(text(read_xasr_tensor(src, "decoder.nothing")), "xasr-zipformer tensor 'decoder.nothing' is not part of the runtime tensor contract");
    EXPECT_EQ(text(read_xasr_vector(src, "encoder.encoders.0.layers.0.feed_forward1.in_proj.bias", 63)),
              "xasr-zipformer tensor 'E0.L0.FF1.IP.bias' dims [64] do not match [63]");
    EXPECT_EQ(text(read_xasr_native_matrix(src, "encoder.encoders.0.layers.0.norm.bias")),
              "xasr-zipformer tensor 'E0.L0.norm.bias' has rank 1, expected 2");
    EXPECT_EQ(text(read_xasr_native_matrix_exact(src, "encoder.encoders.0.layers.0.feed_forward1.in_proj.weight", 64, 32)),
              "xasr-zipformer tensor 'E0.L0.FF1.IP.weight' dims [32, 64] do not match [64, 32]");
    EXPECT_EQ(text(read_xasr_pinned_vector(src, "encoder.encoders.0.layers.0.feed_forward1.in_proj.bias")),
              "xasr-zipformer runtime tensor contract does not pin 'E0.L0.FF1.IP.bias' as required: expected rank 1");
    EXPECT_EQ(text(read_xasr_pinned_matrix(src, "encoder_embed.conv.0.weight")),
              "xasr-zipformer runtime tensor contract does not pin 'EE.conv.0.weight' as required: exact dims [3, 3, 1, 8] are not rank 2");
    EXPECT_EQ(text(read_xasr_pinned_matrix(src, "decoder.nothing.weight")),
              "xasr-zipformer runtime tensor contract does not pin 'decoder.nothing.weight' as required: tensor 'decoder.nothing.weight' is not part "
              "of the xasr-zipformer runtime contract");
    EXPECT_EQ(text(read_xasr_pinned_matrix(src, "joiner.decoder_proj.weight")), "ok");

    // A contract that disagrees with the pack: the stored shape is tested against it.
    XasrContractMap other = contract;
    other["E0.L0.FF1.IP.bias"] = XasrExact{{64, 1}};
    other["E0.L0.FF1.IP.weight"] = XasrVectorLen{32};
    const XasrWeightSource changed{*pack.reader, other};
    EXPECT_EQ(text(read_xasr_tensor(changed, "encoder.encoders.0.layers.0.feed_forward1.in_proj.bias")),
              "xasr-zipformer tensor 'E0.L0.FF1.IP.bias' dims [64] violate the runtime tensor contract: expected shape [64, 1]");
    EXPECT_EQ(text(read_xasr_native_matrix(changed, "encoder.encoders.0.layers.0.feed_forward1.in_proj.weight")),
              "xasr-zipformer tensor 'E0.L0.FF1.IP.weight' dims [32, 64] violate the runtime tensor contract: expected a rank-1 vector of length 32");
    other["E0.L0.FF1.IP.bias"] = XasrRank{1};
    EXPECT_EQ(text(read_xasr_vector(XasrWeightSource{*pack.reader, other}, "encoder.encoders.0.layers.0.norm.log_scale", 1)), "ok");

    // The device head's tensors: in the contract, and as it shapes them.
    const std::string conv = compact_xasr_tensor_name("decoder.conv.weight");
    auto loaded = load_xasr_head_tensor(*pack.reader, contract, "decoder.conv.weight");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->dims, (std::vector<std::uint64_t>{2, 1, 128}));
    EXPECT_EQ(load_xasr_head_tensor(*pack.reader, contract, "decoder.nothing.weight").error(),
              "tensor 'decoder.nothing.weight' is not part of the xasr-zipformer runtime contract");
    other[conv] = XasrExact{{2, 2, 128}};
    EXPECT_EQ(load_xasr_head_tensor(*pack.reader, other, "decoder.conv.weight").error(),
              fmt::format("xasr device head tensor '{}' has dims [2, 1, 128]: expected shape [2, 2, 128]", conv));
}

TEST_F(Weights, DecoderAndJoinerAreHostMatricesAndTheMatvecChecksItsLengths) {
    test::OpenedPack pack(test::imported_pack("f32"));
    ASSERT_TRUE(pack.reader);
    auto decoder = load_xasr_decoder_weights(*pack.reader, pack.geometry);
    auto joiner = load_xasr_joiner_weights(*pack.reader, pack.geometry);
    ASSERT_TRUE(decoder && joiner);
    EXPECT_EQ(decoder->conv_groups, 128u);
    EXPECT_EQ(decoder->embedding.values.size(), 128u * 24);
    EXPECT_EQ(joiner->encoder_proj.weight.input_dim, 48u);
    EXPECT_GT(quote_xasr_decoder_weights(*decoder).value(), 4u * 128 * 24);
    EXPECT_GT(quote_xasr_joiner_weights(*joiner).value(), 4u * (48 + 128 + 24) * 128);

    const XasrWeightMatrix& m = joiner->encoder_proj.weight;  // [48, 128]
    std::vector<float> x(48, 0.0f), y(128, 7.0f), wrong(127);
    EXPECT_EQ(xasr_linear_matvec(m, std::vector<float>(47), std::nullopt, y).error(), "linear 'joiner.encoder_proj.weight' expected input dim 48, got 47");
    EXPECT_EQ(xasr_linear_matvec(m, x, wrong, wrong).error(), "linear 'joiner.encoder_proj.weight' expected bias dim 128, got 127");
    EXPECT_EQ(xasr_linear_matvec(m, x, std::nullopt, wrong).error(), "linear 'joiner.encoder_proj.weight' expected output dim 128, got buffer of 127");
    EXPECT_EQ(y, std::vector<float>(128, 7.0f));
    ASSERT_TRUE(xasr_linear_matvec(m, x, std::nullopt, y));
    EXPECT_EQ(y, std::vector<float>(128, 0.0f));
    ASSERT_TRUE(xasr_linear_matvec(m, x, joiner->encoder_proj.bias, y));
    EXPECT_EQ(y, joiner->encoder_proj.bias);
    x[5] = 1.0f;
    ASSERT_TRUE(xasr_linear_matvec(m, x, std::nullopt, y));
    for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(y[i], m.values[i * 48 + 5]) << i;

    const XasrContractMap contract = xasr_runtime_contract_map(pack.geometry);
    auto native = read_xasr_native_matrix(XasrWeightSource{*pack.reader, contract}, "encoder.encoders.0.layers.0.conv_module1.out_proj.weight");
    ASSERT_TRUE(native);
    std::vector<float> in(32), out(32);
    EXPECT_EQ(xasr_linear_matvec(*native, in, std::nullopt, out).error(), "linear 'E0.L0.CM1.OP.weight' is native-only; no dequantized values for CPU matvec");
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
