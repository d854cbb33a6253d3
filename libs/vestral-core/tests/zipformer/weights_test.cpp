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

TEST_F(Weights, TheEncoderLoadsNativeMatricesAndHostKernels) {
    test::OpenedPack pack(test::imported_pack("q8_0"));
    ASSERT_TRUE(pack.reader);
    auto w = load_xasr_encoder_weights(*pack.reader, pack.geometry);
    ASSERT_TRUE(w) << fmt_xasr_weight_error(w.error());
    ASSERT_EQ(w->stacks.size(), 2u);
    EXPECT_FALSE(w->stacks[0].downsample_bias);
    EXPECT_EQ(w->stacks[1].downsample_bias->size(), 2u);
    EXPECT_EQ(w->stacks[1].out_combiner_scale->size(), 48u);
    const XasrEncoderLayerWeights& layer = w->stacks[1].layers[0];
    EXPECT_EQ(layer.feed_forward1.in_proj.weight.name, "E1.L0.FF1.IP.weight");
    EXPECT_TRUE(layer.feed_forward1.in_proj.weight.native);
    EXPECT_TRUE(layer.feed_forward1.in_proj.weight.values.empty());
    EXPECT_EQ(layer.feed_forward1.out_proj.weight.input_dim, 64u);
    EXPECT_EQ(layer.self_attn_weights_in_proj.weight.output_dim, 40u);
    EXPECT_EQ(layer.nonlin_attention_out_proj.weight.input_dim, 8u);
    EXPECT_EQ(layer.conv_module2.chunkwise_conv_scale.dims, (std::vector<std::uint64_t>{2, 48, 5}));
    EXPECT_EQ(layer.conv_module2.causal_conv.weight.values.size(), 3u * 48);
    EXPECT_EQ(w->downsample_output_bias.size(), 2u);
    auto quote = quote_xasr_encoder_weights(*w);
    ASSERT_TRUE(quote) << quote.error();
    EXPECT_GT(*quote, 4u * (384 * 128 + 32 * 128 * 9));  // the f32 kernels are kept, the native payloads are not
    EXPECT_LT(*quote, 4u * 200'000);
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
        {"first layer norm bias", [](XasrEncoderWeights& e) { return &e.stacks[0].layers.front().norm_bias; }},
        {"last layer mid bypass", [](XasrEncoderWeights& e) { return &e.stacks.back().layers.back().bypass_mid_scale; }},
        {"last layer conv2 causal kernel", [](XasrEncoderWeights& e) { return &e.stacks.back().layers.back().conv_module2.causal_conv.weight.values; }},
        {"last layer feed forward3 output bias", [](XasrEncoderWeights& e) { return &e.stacks.back().layers.back().feed_forward3.out_proj.bias; }},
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
    EXPECT_EQ(text(read_xasr_pinned_native_matrix(src, "joiner.decoder_proj.weight")), "ok");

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

    auto encoder = load_xasr_encoder_weights(*pack.reader, pack.geometry);
    ASSERT_TRUE(encoder);
    const XasrWeightMatrix& native = encoder->stacks[0].layers[0].conv_module1.out_proj.weight;
    std::vector<float> in(32), out(32);
    EXPECT_EQ(xasr_linear_matvec(native, in, std::nullopt, out).error(), "linear 'E0.L0.CM1.OP.weight' is native-only; no dequantized values for CPU matvec");
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
