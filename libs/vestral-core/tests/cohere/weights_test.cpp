/*
 * Writes small synthetic GGUF packs and checks how the Cohere weight builders read them: which
 * tensors are decoded into `values`, which are left in the pack behind `payload`, and which shapes
 * are refused. A test starts from tiny_dims, edits entries of that map, fills it with numbers
 * through weight_tensors, writes it with WrittenPack and passes pack.reader() to a builder. The
 * batch-norm fold is checked both through a full build, against an unfolded build of the same
 * pack, and directly on layers made by fold_block. Refusals are compared by their text, so the
 * wording of the errors is pinned here too.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "models/cohere/decoder_weights.h"
#include "models/cohere/encoder_weights.h"
#include "models/cohere/switches.h"
#include "pack_fixture.h"
#include "test_support.h"
#include "written_pack.h"

namespace vestral::models::cohere {
namespace {

using testing::PackTensor;
using testing::ramp;
using testing::WrittenPack;
using T = ggml_runtime::GgufPackTensorType;

// Product of the dims, so {9, 1, 4} gives 36. An empty list gives 1, not 0, which is why a tensor
// to be left out has to be erased from the map rather than given empty dims.
std::uint64_t count(const std::vector<std::uint64_t>& dims) {
    std::uint64_t n = 1;
    for (auto d : dims) n *= d;
    return n;
}

// Every contract tensor with finite values; BatchNorm variances positive.
std::vector<PackTensor> weight_tensors(testing::TensorDims dims, const std::map<std::string, T>& types = {}) {
    std::vector<PackTensor> out;
    for (auto& [name, d] : dims) {
        auto values = ramp(count(d), 0.01f);
        // With scale 0.01 the ramp stays between -1.0 and -0.84. A variance from that range would
        // put a negative number under the square root of the batch-norm scale and give NaN. These
        // values run 0.5, 0.53, 0.56 and so on, different for each channel, so a scale taken from
        // the wrong channel shows up.
        if (name.ends_with("conv.bn.var")) {
            for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5f + 0.03f * static_cast<float>(i);
        }
        auto type = types.contains(name) ? types.at(name) : T::F32;
        out.push_back({name, d, std::move(values), type});
    }
    // These five biases are added here and not taken from the dims map, so a test that edits the
    // map neither reshapes nor drops them.
    for (int n : {0, 2, 3, 5, 6}) out.push_back({"enc.pre.conv." + std::to_string(n) + ".bias", {256}, ramp(256, 0.01f)});
    return out;
}

testing::TensorDims tiny_dims() {
    auto dims = testing::contract_tensors(testing::kTinyHparams);
    // Puts both stored forms of a 1x1 kernel into one pack: conv.6 is spelled out in rank 4, while
    // conv.3 keeps the dims from contract_tensors. Both have to read back as [1, 1, 256, 256].
    dims["enc.pre.conv.6.weight"] = {1, 1, 256, 256};
    return dims;
}

// The name must be present, because the search result is dereferenced without a check. The
// reference points into `tensors` and lasts only as long as that vector is alive and unchanged.
const PackTensor& find(const std::vector<PackTensor>& tensors, std::string_view name) {
    return *std::ranges::find(tensors, name, &PackTensor::name);
}

TEST(CohereEncoderWeights, SubsamplingLayoutsAndStorage) {
    // Only conv.5 is stored as F16; conv.2 stays F32. The checks below expect decoded values for
    // conv.2 and none for conv.5.
    const auto tensors = weight_tensors(tiny_dims(), {{"enc.pre.conv.5.weight", T::F16}});
    WrittenPack pack(tensors);
    // An explicit {} gives default switches, so the environment of the test run has no influence
    // on this build.
    auto w = build_cohere_encoder_weights(pack.reader(), testing::kTinyHparams, {});
    ASSERT_TRUE(w) << w.error().to_string();
    // A folded 1x1 kernel reads exactly as its rank-4 form.
    EXPECT_EQ(w->pre_conv3.weight.dims, (std::vector<std::uint64_t>{1, 1, 256, 256}));
    EXPECT_EQ(w->pre_conv3.weight.payload->platform_dims, (std::vector<std::uint64_t>{1, 1, 256, 256}));
    EXPECT_EQ(w->pre_conv6.weight.dims, (std::vector<std::uint64_t>{1, 1, 256, 256}));
    EXPECT_EQ(conv_channel_width(w->pre_conv3.weight), 256u);
    EXPECT_EQ(w->pre_conv3.bias.values.size(), 256u);
    // conv.0 owned-only as f32, conv.2 and conv.5 only as f16.
    EXPECT_TRUE(w->pre_conv0.weight.values.empty());
    EXPECT_EQ(w->pre_conv2.weight.values.size(), 9u * 256);
    EXPECT_TRUE(w->pre_conv2.weight.payload);
    EXPECT_TRUE(w->pre_conv5.weight.values.empty());
    // pre.out stored [512, d] stays in the pack; square attention matrices too.
    EXPECT_TRUE(w->pre_out_weight.values.empty());
    EXPECT_TRUE(w->pre_out_weight.row_major);
    ASSERT_EQ(w->layers.size(), 2u);
    EXPECT_TRUE(w->layers[1].attn.q_weight.values.empty());
    // F32 values pass through the pack bit for bit, so exact equality holds without a tolerance.
    EXPECT_EQ(w->layers[1].attn_pos_bias_u.values, find(tensors, "enc.blk.1.attn.pos_bias_u").values);
    auto quote = quote_cohere_encoder_weights(*w);
    ASSERT_TRUE(quote) << quote.error();
    // A lower bound, not the exact figure: the decoded conv.2 kernel alone takes 9 * 256 floats of
    // 4 bytes, 9216 bytes, and other tensors are decoded besides it.
    EXPECT_GT(*quote, 4u * 9 * 256);
}

// Without switches given, the build reads them from the environment.
TEST(CohereEncoderWeights, TheSwitchesDefaultToTheEnvironment) {
    WrittenPack pack(weight_tensors(tiny_dims()));
    const vestral::testing::ScopedEnv unfolded(kCohereDisableBnFold, "");
    auto w = build_cohere_encoder_weights(pack.reader(), testing::kTinyHparams);
    ASSERT_TRUE(w);
    // Folding changes the kernel, so it no longer equals the stored tensor and loses its payload.
    // A payload that is still there means no fold ran.
    EXPECT_TRUE(w->layers[0].conv_dw_weight.payload) << "the switch turns the fold off";
}

TEST(CohereEncoderWeights, BatchNormFoldOnAndOff) {
    const auto tensors = weight_tensors(tiny_dims());
    WrittenPack pack(tensors);
    // The unfolded layer supplies the inputs for recomputing the fold by hand further down, since
    // both builds read the same pack.
    auto unfolded = build_cohere_encoder_weights(pack.reader(), testing::kTinyHparams, {.disable_bn_fold = true});
    ASSERT_TRUE(unfolded);
    const auto& raw = unfolded->layers[0];
    EXPECT_TRUE(raw.conv_dw_weight.payload);
    EXPECT_EQ(raw.conv_dw_weight.values, find(tensors, "enc.blk.0.conv.dw.weight").values);

    ::testing::internal::CaptureStderr();
    auto folded = build_cohere_encoder_weights(pack.reader(), testing::kTinyHparams, {.debug_bn_fold = true, .debug_conv_dims = true});
    // The leading :: is needed, as plain `testing` here means the nested cohere namespace. Ending
    // the capture before the ASSERT keeps stderr from staying redirected when the build fails.
    const auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(folded);
    const auto& b = folded->layers[0];
    EXPECT_FALSE(b.conv_dw_weight.payload);
    // dw stored [d, K]: channel axis 0, channel = k mod d.
    const auto d = testing::kTinyHparams.encoder_d_model;
    const auto& w = raw.conv_dw_weight.values;
    for (std::size_t k = 0; k < w.size(); ++k) {
        // With d = 32, element 33 belongs to channel 1 at kernel position 1.
        const auto c = k % d;
        // The epsilon has to equal the one in the fold. For channel 1 the weight is -0.99 and the
        // variance 0.53, so the scale is -0.99 / sqrt(0.53001), about -1.36.
        const float scale = raw.conv_bn_weight.values[c] / std::sqrt(raw.conv_bn_var.values[c] + 1e-5f);
        ASSERT_FLOAT_EQ(b.conv_dw_weight.values[k], w[k] * scale) << k;
    }
    for (std::size_t c = 0; c < d; ++c) {
        const float scale = raw.conv_bn_weight.values[c] / std::sqrt(raw.conv_bn_var.values[c] + 1e-5f);
        // Batch norm computes (x - mean) * scale + bias on the convolution output. The
        // convolution's own bias is part of x, so it is shifted by the mean and scaled before the
        // batch-norm bias is added, while the kernel only takes the scale.
        ASSERT_FLOAT_EQ(b.conv_dw_bias.values[c], (raw.conv_dw_bias.values[c] - raw.conv_bn_mean.values[c]) * scale + raw.conv_bn_bias.values[c]);
    }
    EXPECT_EQ(b.conv_bn_var.values, raw.conv_bn_var.values);
    EXPECT_NE(log.find("vestral cohere bn-fold: tensor='enc.blk.0.conv.dw.weight' dims=[32, 9] channel_axis=0 scale_min="), std::string::npos) << log;
    EXPECT_NE(log.find("vestral cohere bn-fold: tensor='enc.blk.1.conv.dw.weight'"), std::string::npos);
    EXPECT_NE(log.find("vestral cohere conv dims: pw1=[64, 32] dw=[32, 9] pw2=[32, 32]\n"), std::string::npos) << log;
    // The search for a second match starts one character past the first, since starting on it
    // would find it again. Both layers log a fold line, yet the dims line must not repeat.
    EXPECT_EQ(log.find("conv dims", log.find("conv dims") + 1), std::string::npos) << "one dims line per build";
}

// A layer without any pack behind it. The kernel is all ones, mean and variance are zero and the
// batch-norm weight is c + 1, so after folding each kernel value is (c + 1) / sqrt(1e-5) and tells
// which channel it was scaled as.
CohereEncoderLayerWeights fold_block(std::vector<std::uint64_t> dw_dims, std::uint64_t d) {
    CohereEncoderLayerWeights b;
    b.conv_dw_weight = {"dw", dw_dims, std::vector<float>(count(dw_dims), 1.0f), std::nullopt};
    auto vec = [&](float v) { return CohereVectorPayload{"v", std::vector<float>(d, v), std::nullopt, d}; };
    b.conv_dw_bias = vec(2.0f);
    b.conv_bn_mean = vec(0.0f);
    b.conv_bn_bias = vec(0.0f);
    b.conv_bn_var = vec(0.0f);
    b.conv_bn_weight = vec(1.0f);
    for (std::uint64_t c = 0; c < d; ++c) b.conv_bn_weight.values[c] = static_cast<float>(c + 1);
    return b;
}

TEST(CohereEncoderWeights, FoldAxesAndRefusals) {
    constexpr float kUnitScale = 316.22778f;  // 1 / sqrt(1e-5)
    auto b = fold_block({9, 1, 4}, 4);
    ASSERT_TRUE(fold_conformer_conv_batchnorm(b, 4));
    // The channel axis is last here, so the channel is k / 9 and not k % 4. Element 10 lies in
    // channel 1 and becomes 2 * 316.22778, about 632.46.
    for (std::size_t k = 0; k < 36; ++k) ASSERT_FLOAT_EQ(b.conv_dw_weight.values[k], static_cast<float>(k / 9 + 1) * kUnitScale) << k;
    EXPECT_FLOAT_EQ(b.conv_dw_bias.values[0], 2.0f * kUnitScale);
    EXPECT_FLOAT_EQ(batchnorm_scale(std::vector<float>{1.0f}, std::vector<float>{0.0f}, 1)[0], kUnitScale);

    // Both axes equal the channel width, so the shape does not tell which one is the channel axis,
    // and the fold refuses instead of picking one.
    auto square = fold_block({4, 4}, 4);
    auto refused = fold_conformer_conv_batchnorm(square, 4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "cohere-transcribe tensor 'dw' has invalid shape [4, 4]: conformer conv batchnorm fold expected exactly one axis with channel width 4");
    auto short_mean = fold_block({4, 9}, 4);
    short_mean.conv_bn_mean.values.pop_back();
    refused = fold_conformer_conv_batchnorm(short_mean, 4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "cohere-transcribe tensor 'dw' has invalid shape conv_dw_bias=4 conv_bn_weight=4 conv_bn_bias=4 conv_bn_mean=3 conv_bn_var=4 "
              "expected=4: conformer conv batchnorm fold requires per-channel tensors with matching width");
}

TEST(CohereEncoderWeights, ReadRefusals) {
    struct Case {
        const char* name;
        std::string tensor;
        std::vector<std::uint64_t> dims;
        std::string expected;
    };
    // Each shape breaks one rule and keeps the rest. [2, 256, 128] does contain 256 and is refused
    // for its rank alone; [32, 8] has the right channel width, which leaves the kernel length as
    // the only mismatch.
    const std::vector<Case> cases = {
        {"conv0 rank", "enc.pre.conv.0.weight", {9, 256}, "cohere-transcribe tensor 'enc.pre.conv.0.weight' has invalid shape [9, 256]: expected rank-4 tensor"},
        {"conv3 rank", "enc.pre.conv.3.weight", {2, 256, 128},
         "cohere-transcribe tensor 'enc.pre.conv.3.weight' has invalid shape [2, 256, 128]: expected tensor rank in [2, 4]"},
        {"conv3 width", "enc.pre.conv.3.weight", {128, 128},
         "cohere-transcribe tensor 'enc.pre.conv.3.weight' has invalid shape [128, 128]: expected one dimension to equal 256"},
        {"pre out", "enc.pre.out.weight", {512, 31},
         "cohere-transcribe tensor 'enc.pre.out.weight' has invalid shape [512, 31]: expected one dimension to equal 32"},
        {"dw kernel", "enc.blk.1.conv.dw.weight", {32, 8},
         "cohere-transcribe tensor 'enc.blk.1.conv.dw.weight' has invalid shape [32, 8]: expected one dimension to equal 9"},
    };
    for (const auto& c : cases) {
        auto dims = tiny_dims();
        dims[c.tensor] = c.dims;
        // The values are generated from the changed dims, so the pack is consistent in itself and
        // the refusal comes from the builder's shape rules.
        WrittenPack pack(weight_tensors(dims));
        auto w = build_cohere_encoder_weights(pack.reader(), testing::kTinyHparams, {});
        ASSERT_FALSE(w) << c.name;
        EXPECT_EQ(w.error().to_string(), c.expected) << c.name;
    }
}

TEST(CohereDecoderWeights, KeptInThePack) {
    auto tensors = weight_tensors(tiny_dims());
    for (auto& t : tensors) {
        // Has to happen before WrittenPack is constructed, because the constructor encodes and
        // writes the values.
        if (t.name == "dec.blk.0.attn_ln.bias") t.values[3] = std::nanf("");
    }
    WrittenPack pack(tensors);
    auto w = build_cohere_decoder_weights(pack.reader(), testing::kTinyHparams);
    ASSERT_TRUE(w) << w.error().to_string();
    EXPECT_FALSE(w->emb_weight.row_major);  // stored [V, D]
    EXPECT_TRUE(w->emb_weight.values.empty());
    EXPECT_TRUE(w->head_weight.row_major);  // stored [D, V]
    EXPECT_TRUE(w->head_weight.values.empty());
    ASSERT_EQ(w->layers.size(), 2u);
    EXPECT_TRUE(w->layers[0].attn.norm_bias.values.empty());  // a NaN is never decoded here
    EXPECT_TRUE(w->layers[0].attn.norm_bias.payload);
    EXPECT_TRUE(w->layers[1].ffn.up_weight.values.empty());
    auto quote = quote_cohere_decoder_weights(*w);
    ASSERT_TRUE(quote) << quote.error();
    EXPECT_GE(*quote, w->layers.capacity() * sizeof(CohereDecoderLayerWeights));

    auto none = testing::kTinyHparams;
    // The pack still holds the dec.blk tensors. With a layer count of zero the build succeeds and
    // gives an empty list.
    none.decoder_n_layers = 0;
    auto empty = build_cohere_decoder_weights(pack.reader(), none);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->layers.empty());
}

TEST(CohereDecoderWeights, OrientationsAndRefusals) {
    auto dims = tiny_dims();
    // The first dim varies fastest in ggml order, so [48, 64] is 64 rows of 48 contiguous floats,
    // one row for each vocabulary entry.
    dims["dec.emb.weight"] = {48, 64};    // [D, V]
    dims["dec.head.weight"] = {64, 48};   // [V, D]: decoded for the host to transpose
    dims["dec.blk.1.ffn_down.weight"] = {48, 96};
    WrittenPack pack(weight_tensors(dims));
    auto w = build_cohere_decoder_weights(pack.reader(), testing::kTinyHparams);
    ASSERT_TRUE(w) << w.error().to_string();
    EXPECT_TRUE(w->emb_weight.row_major);
    EXPECT_TRUE(w->emb_weight.values.empty());
    // Head and embedding differ here. The embedding stays undecoded in both orientations, while a
    // [64, 48] head is decoded and keeps its payload as well.
    EXPECT_FALSE(w->head_weight.row_major);
    EXPECT_EQ(w->head_weight.values.size(), 64u * 48);
    EXPECT_TRUE(w->head_weight.payload);
    EXPECT_EQ(w->layers[1].ffn.down_weight.values.size(), 48u * 96);

    struct Case {
        const char* name;
        std::string tensor;
        std::vector<std::uint64_t> dims;  // empty: leave the tensor out
        std::string expected_prefix;
    };
    // A square matrix looks the same in both orientations, hence the repeated [48 x 48] in the
    // expected text. The bias case is compared only up to the general read-failure prefix.
    const std::vector<Case> cases = {
        {"missing head", "dec.head.weight", {},
         "cohere-transcribe tensor 'dec.head.weight' has invalid shape []: tensor is missing from GGUF tensor index"},
        {"attention not square", "dec.blk.0.cross_k.weight", {48, 47},
         "cohere-transcribe tensor 'dec.blk.0.cross_k.weight' has invalid shape [48, 47]: expected [48 x 48] or [48 x 48]"},
        {"bias length", "dec.blk.1.attn_q.bias", {47}, "cohere-transcribe tensor read failed: "},
    };
    for (const auto& c : cases) {
        auto broken = tiny_dims();
        if (c.dims.empty()) broken.erase(c.tensor);
        else broken[c.tensor] = c.dims;
        WrittenPack bad(weight_tensors(broken));
        auto r = build_cohere_decoder_weights(bad.reader(), testing::kTinyHparams);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().to_string().starts_with(c.expected_prefix)) << c.name << ": " << r.error().to_string();
    }
}

}  // namespace
}  // namespace vestral::models::cohere
