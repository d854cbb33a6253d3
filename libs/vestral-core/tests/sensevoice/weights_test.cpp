/*
 * Writes a tiny tensor pack to the shapes the model needs and binds weights from it, checking
 * which values stay in host memory and which error a damaged pack gives. Further tests compare the
 * block stack with the built-in descriptor and check the memory quote per layer. The shape map
 * from pack_dims is the common starting point: the refusal cases edit it before write_pack turns
 * it into a pack.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <numeric>

#include "arch/builtin_inventory.h"
#include "models/sensevoice/weights.h"
#include "tensor_pack.h"

namespace vestral::models::sensevoice {
namespace weights_test {

using Dims = std::vector<std::uint64_t>;
using testing::PackTensorValues;

// The sizes differ from each other, so a swapped dimension shows up as a wrong element count.
constexpr std::uint64_t kD = 4, kFeat = 6, kFfn = 8, kK = 3, kVocab = 5;
const SenseVoiceGeometry kGeometry{1, 1, kD, 2, 2, kFfn, kK, kFeat, kVocab, 0};

// The input width w_in affects just the attention norm and the qkv weight; the rest of the block
// works at width kD. The encoder block is built with 6 and the tp block with 4, so their qkv
// weights hold 72 and 48 values.
std::map<std::string, Dims> layer_dims(const std::string& p, std::uint64_t w_in) {
    return {{p + ".attn.norm.weight", {w_in}}, {p + ".attn.norm.bias", {w_in}},     {p + ".attn.qkv.weight", {w_in, 3 * kD}},
            {p + ".attn.qkv.bias", {3 * kD}},  {p + ".attn.out.weight", {kD, kD}}, {p + ".attn.out.bias", {kD}},
            {p + ".attn.fsmn.weight", {kK, 1, kD}}, {p + ".ffn.norm.weight", {kD}}, {p + ".ffn.norm.bias", {kD}},
            {p + ".ffn.up.weight", {kD, kFfn}}, {p + ".ffn.up.bias", {kFfn}},      {p + ".ffn.down.weight", {kFfn, kD}},
            {p + ".ffn.down.bias", {kD}}};
}

std::map<std::string, Dims> pack_dims() {
    auto t = layer_dims("enc.blk.0", kFeat);
    t.merge(layer_dims("tp.blk.0", kD));
    for (const char* name : {"enc.after_norm.weight", "enc.after_norm.bias", "tp.norm.weight", "tp.norm.bias"}) t[name] = {kD};
    t["ctc.head.weight"] = {kD, kVocab};
    t["ctc.head.bias"] = {kVocab};
    t["embed.prompt.weight"] = {kFeat, 16};
    t["frontend.cmvn.neg_mean"] = {kFeat};
    t["frontend.cmvn.inv_stddev"] = {kFeat};
    return t;
}

testing::TensorPack write_pack(const std::map<std::string, Dims>& dims) {
    std::vector<PackTensorValues> tensors;
    float next = 0.25f;
    for (const auto& [name, d] : dims) {
        // The start value is a 64-bit one so that the product is formed in 64 bits. Dimensions {3,
        // 1, 4} give 12 values.
        const auto n = std::accumulate(d.begin(), d.end(), std::uint64_t{1}, std::multiplies<>());
        std::vector<float> values(n);
        // The counter runs on across tensors, giving 0.75, 1.25 and so on, so no two values in the
        // pack are equal.
        for (auto& v : values) v = next += 0.5f;
        tensors.push_back({name, d, std::move(values)});
    }
    return testing::TensorPack(tensors);
}

TEST(SenseVoiceWeights, ReadKeepsHostVectorsAndDropsProjectionPayloads) {
    auto pack = write_pack(pack_dims());
    auto w = bind_sensevoice_tail_weights(pack.reader(), kGeometry);
    ASSERT_TRUE(w) << fmt_sensevoice_weight_error(w.error());
    ASSERT_EQ(w->encoder_layers.size(), 1u);
    ASSERT_EQ(w->tp_layers.size(), 1u);
    // Positions follow the order in which layer_dims lists the tensors, not the order in the pack,
    // which is sorted by name because write_pack walks a std::map.
    const auto& first = w->encoder_layers[0].tensors;
    EXPECT_EQ(first[0].name, "enc.blk.0.attn.norm.weight");
    EXPECT_EQ(first[0].values.size(), kFeat);
    EXPECT_EQ(first[2].name, "enc.blk.0.attn.qkv.weight");
    EXPECT_EQ(first[2].dims, (Dims{kFeat, 3 * kD}));
    // The weights of qkv, out, ffn.up and ffn.down. Their names and dimensions are kept but the
    // values are not, and the same holds for the CTC head weight below.
    for (std::size_t projection : {2, 4, 9, 11}) {
        EXPECT_TRUE(first[projection].values.empty()) << first[projection].name;
        EXPECT_TRUE(w->tp_layers[0].tensors[projection].values.empty()) << w->tp_layers[0].tensors[projection].name;
    }
    EXPECT_EQ(first[6].values.size(), kK * kD);
    EXPECT_EQ(w->tp_layers[0].tensors[12].name, "tp.blk.0.ffn.down.bias");
    EXPECT_TRUE(w->ctc_head_weight.values.empty());
    EXPECT_EQ(w->ctc_head_weight.dims, (Dims{kD, kVocab}));
    EXPECT_EQ(w->prompt_embedding.values.size(), kFeat * 16);
    EXPECT_EQ(w->cmvn_inv_stddev.values.size(), kFeat);
    EXPECT_EQ(w->tp_norm_bias.values.size(), kD);
}

TEST(SenseVoiceWeights, ReadRefusalsInReadingOrder) {
    using Edit = std::function<void(std::map<std::string, Dims>&)>;
    struct Case {
        Edit edit;
        std::string expected;  // exact text, or a prefix ending in ": " followed by a tensor name
        // Text that must appear somewhere in the message; when empty, the message must equal
        // expected in full.
        std::string names;
    };
    // Where two tensors are bad, the one read first is reported: encoder layers come before tp
    // layers, and neg_mean before inv_stddev, whatever the order of the edits. For the head weight
    // the element count decides, not the shape, so {20} and {2, 2, 5} are accepted in place of {4,
    // 5}.
    const Case cases[] = {
        {[](auto& t) { t.erase("tp.blk.0.ffn.up.bias"); }, "sensevoice encoder weight read failed: ", "tp.blk.0.ffn.up.bias"},
        {[](auto& t) {
             t.erase("tp.blk.0.ffn.up.bias");
             t.erase("enc.blk.0.attn.out.bias");
         },
         "sensevoice encoder weight read failed: ", "enc.blk.0.attn.out.bias"},
        {[](auto& t) {  // numbered from 1
             auto layer = layer_dims("enc.blk.1", kFeat);
             // Block 0 is removed and block 1 put in its place. Reading starts at 0, so the error
             // names the first tensor of block 0.
             for (const auto& [name, d] : layer_dims("enc.blk.0", kFeat)) t.erase(name);
             t.merge(layer);
         },
         "sensevoice encoder weight read failed: ", "enc.blk.0.attn.norm.weight"},
        {[](auto& t) { t["ctc.head.weight"] = {kD, kVocab + 1}; }, "sensevoice encoder tensor 'ctc.head.weight' has 24 elements, expected 20", ""},
        {[](auto& t) { t["ctc.head.weight"] = {kD * kVocab}; }, "", ""},
        {[](auto& t) { t["ctc.head.weight"] = {2, 2, kVocab}; }, "", ""},
        {[](auto& t) { t["embed.prompt.weight"] = {kFeat + 1, 16}; },
         "sensevoice encoder tensor 'embed.prompt.weight' has 112 elements, expected 6", ""},
        {[](auto& t) { t["frontend.cmvn.inv_stddev"] = {kFeat + 1}; },
         "sensevoice encoder tensor 'frontend.cmvn.inv_stddev' has 7 elements, expected 6", ""},
        {[](auto& t) {
             t["frontend.cmvn.inv_stddev"] = {kFeat + 1};
             t["frontend.cmvn.neg_mean"] = {kFeat - 1};
         },
         "sensevoice encoder tensor 'frontend.cmvn.neg_mean' has 5 elements, expected 6", ""},
    };
    for (const auto& c : cases) {
        auto dims = pack_dims();
        c.edit(dims);
        auto pack = write_pack(dims);
        auto w = bind_sensevoice_tail_weights(pack.reader(), kGeometry);
        // An empty expected text marks an edit that must still bind.
        if (c.expected.empty()) {
            EXPECT_TRUE(w) << fmt_sensevoice_weight_error(w.error());
            continue;
        }
        ASSERT_FALSE(w) << c.expected << c.names;
        const auto text = fmt_sensevoice_weight_error(w.error());
        if (c.names.empty()) {
            EXPECT_EQ(text, c.expected);
        } else {
            EXPECT_TRUE(text.starts_with(c.expected)) << text;
            EXPECT_NE(text.find(c.names), std::string::npos) << text;
        }
    }
}

TEST(SenseVoiceWeights, BlockStackMatchesTheBuiltinDescriptor) {
    const auto* d = arch::find_builtin_descriptor("sensevoice-sanm-ctc");
    ASSERT_NE(d, nullptr);
    using E = registry::BlockStackDescriptorError;
    const arch::BlockStack hook{"sensevoice.n_layers", "enc.blk", arch::BlockKind::SanMFsmnEncoderLayer};
    const auto ctc = arch::OrchestrationShape::Ctc;
    const auto enc = arch::StageRole::Encoder;
    EXPECT_TRUE(check_sensevoice_block_stack("sensevoice-sanm-ctc", d, enc, ctc, hook, 50, 50));
    // Reduces a result to the index of its error alternative, with 99 for success, so that each
    // refusal can be checked in one line.
    auto kind_of = [](const auto& r) { return r ? std::size_t{99} : r.error().kind.index(); };
    // Each refusal from here to the scope case departs from the accepted call in one argument
    // besides the counts. The two counts are equal, so the mismatch tested last cannot be the
    // cause.
    EXPECT_EQ(kind_of(check_sensevoice_block_stack("sensevoice-sanm-ctc", nullptr, enc, ctc, hook, 1, 1)), 0u);
    EXPECT_EQ(kind_of(check_sensevoice_block_stack("sensevoice-sanm-ctc", d, enc, arch::OrchestrationShape::LlmDecoder, hook, 1, 1)), 1u);
    EXPECT_EQ(kind_of(check_sensevoice_block_stack("sensevoice-sanm-ctc", d, arch::StageRole::Decoder, ctc, hook, 1, 1)), 7u);
    auto other_kind = hook;
    other_kind.block_kind = arch::BlockKind::ConformerBlock;
    EXPECT_EQ(kind_of(check_sensevoice_block_stack("sensevoice-sanm-ctc", d, enc, ctc, other_kind, 1, 1)), 3u);
    auto other_scope = hook;
    other_scope.tensor_scope = "tp.blk";
    EXPECT_EQ(kind_of(check_sensevoice_block_stack("sensevoice-sanm-ctc", d, enc, ctc, other_scope, 1, 1)), 4u);
    // The first count comes back as family_count and the second as descriptor_count, so swapping
    // them would be noticed.
    auto count = check_sensevoice_block_stack("sensevoice-sanm-ctc", d, enc, ctc, hook, 49, 50);
    ASSERT_FALSE(count);
    const auto* mismatch = std::get_if<E::LayerCountMismatch>(&count.error().kind);
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(mismatch->descriptor_count, 50u);
    EXPECT_EQ(mismatch->family_count, 49u);
}

TEST(SenseVoiceWeights, LayerQuoteRetainsAllButTheProjectionValues) {
    auto pack = write_pack(pack_dims());
    auto first = quote_sensevoice_layers(pack.index(), SenseVoiceStack::Encoder, 0);
    auto tp = quote_sensevoice_layers(pack.index(), SenseVoiceStack::Transcription, 0);
    ASSERT_TRUE(first && tp);
    // For the encoder block this is 72 + 16 + 32 + 32 = 152 values, or 608 bytes at four bytes
    // each. The tp block has the narrower qkv weight and comes to 128 values, or 512 bytes.
    const std::uint64_t first_projections = kFeat * 3 * kD + kD * kD + kD * kFfn + kFfn * kD;
    EXPECT_EQ(first->materialized - first->retained, 4 * first_projections);
    EXPECT_EQ(tp->materialized - tp->retained, 4 * (kD * 3 * kD + kD * kD + kD * kFfn + kFfn * kD));
    // The pack has a single tp block, number 0, so asking for block 1 fails at the first tensor of
    // that block.
    auto missing = quote_sensevoice_layers(pack.index(), SenseVoiceStack::Transcription, 1);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("required tensor 'tp.blk.1.attn.norm.weight' is missing"), std::string::npos)
        << missing.error().message;
}

}  // namespace weights_test
}  // namespace vestral::models::sensevoice
