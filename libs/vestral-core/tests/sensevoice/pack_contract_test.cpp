/*
 * Checks the SenseVoice pack contract against metadata and tensor shapes made up in memory, with
 * no pack file read. good_metadata and good_tensors describe one small valid model and must agree
 * with each other; the table tests take fresh copies for each row, apply its edit and compare the
 * exact message. Validation stops at the first failure, going through metadata, layer tensors, the
 * remaining tensors and the token table, and several rows break two things at once to hold that
 * order. Metadata and tokenizer failures end in the re-convert advice, tensor failures do not.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <fmt/format.h>

#include "models/sensevoice/runtime_contract.h"

namespace vestral::models::sensevoice {
namespace pack_contract_test {

using ggml_runtime::GgufMetadata;
using ggml_runtime::GgufMetadataValue;
using Dims = std::vector<std::uint64_t>;

// The sizes all differ, so swapped axes or a wrong width change a shape visibly. kFeat must stay
// unequal to kD, or the first encoder layer could not be told from the others, and kD must stay
// divisible by the 2 heads.
constexpr std::uint64_t kD = 8, kFeat = 12, kFfn = 16, kK = 3, kVocab = 5;

// Integers are stored as u32, the baseline type that later rows replace with strings, u64 or
// float. The layer counts 2 and 1 must match the blocks good_tensors adds, and the token list must
// have kVocab entries, here 5.
GgufMetadata good_metadata() {
    GgufMetadata m;
    auto u = [&](const char* key, std::uint32_t v) { m.values[key] = GgufMetadataValue{v}; };
    u("sensevoice.n_layers", 2);
    u("sensevoice.tp_layers", 1);
    u("sensevoice.d_model", kD);
    u("sensevoice.n_heads", 2);
    u("sensevoice.ffn_dim", kFfn);
    u("sensevoice.fsmn_kernel", kK);
    u("sensevoice.feature_dim", kFeat);
    u("sensevoice.vocab_size", kVocab);
    u("ctc.blank_token_id", 0);
    m.values["tokenizer.ggml.tokens"] = GgufMetadataValue{std::vector<std::string>{"<unk>", "<|en|>", "a", "b", "c"}};
    return m;
}

// w_in reaches only the pre-attention norm and the input side of the fused QKV; everything after
// it is kD wide. With w_in 12 the QKV weight is [12, 24], with w_in 8 it is [8, 24]. The 13
// entries match the length of the layer contract tested at the end.
void add_layer(std::map<std::string, Dims>& t, const std::string& p, std::uint64_t w_in) {
    t[p + ".attn.norm.weight"] = {w_in};
    t[p + ".attn.norm.bias"] = {w_in};
    t[p + ".attn.qkv.weight"] = {w_in, 3 * kD};
    t[p + ".attn.qkv.bias"] = {3 * kD};
    t[p + ".attn.out.weight"] = {kD, kD};
    t[p + ".attn.out.bias"] = {kD};
    t[p + ".attn.fsmn.weight"] = {kK, 1, kD};
    t[p + ".ffn.norm.weight"] = {kD};
    t[p + ".ffn.norm.bias"] = {kD};
    t[p + ".ffn.up.weight"] = {kD, kFfn};
    t[p + ".ffn.up.bias"] = {kFfn};
    t[p + ".ffn.down.weight"] = {kFfn, kD};
    t[p + ".ffn.down.bias"] = {kD};
}

std::map<std::string, Dims> good_tensors() {
    std::map<std::string, Dims> t;
    // The first encoder block alone takes the feature width; the next encoder block and the
    // transcription block take the model width.
    add_layer(t, "enc.blk.0", kFeat);
    add_layer(t, "enc.blk.1", kD);
    add_layer(t, "tp.blk.0", kD);
    for (const char* name : {"enc.after_norm.weight", "enc.after_norm.bias", "tp.norm.weight", "tp.norm.bias"}) t[name] = {kD};
    t["ctc.head.weight"] = {kD, kVocab};
    t["ctc.head.bias"] = {kVocab};
    // 16 rows is the smallest prompt table the contract accepts, so one row fewer is already
    // refused.
    t["embed.prompt.weight"] = {kFeat, 16};
    t["frontend.cmvn.neg_mean"] = {kFeat};
    t["frontend.cmvn.inv_stddev"] = {kFeat};
    return t;
}

// Goes through the snapshot constructor so the tests use the real index type. Offsets simply step
// by 32 in map order, that is by name, and do not reflect tensor sizes; the contract tests look at
// names and dimensions.
ggml_runtime::GgufTensorIndex index_of(const std::map<std::string, Dims>& tensors) {
    ggml_runtime::GgufTensorIndexSnapshot snapshot{"mem.vstr", 0, {}};
    std::uint64_t offset = 0;
    for (const auto& [name, dims] : tensors) {
        snapshot.tensors.push_back({name, dims, 0, "f32", 0, offset});
        offset += 32;
    }
    auto index = ggml_runtime::gguf_tensor_index_from_snapshot(std::move(snapshot));
    EXPECT_TRUE(index) << index.error().message;
    return std::move(*index);
}

// The leading space belongs to the suffix, since it is appended directly to the failure text.
constexpr std::string_view kAdvice =
    " (this pack was likely produced by an outdated or incompatible conversion pipeline; re-convert or re-pull the model pack)";

// Wraps a bare geometry error the way the full validator reports it, so one expected string can
// serve both entry points.
std::string metadata_text(std::string_view failure) { return fmt::format("sensevoice runtime metadata contract validation failed: {}{}", failure, kAdvice); }

TEST(SenseVoicePackContract, GoodPackPassesWithItsGeometry) {
    // An empty optional means the pack was accepted; a failure comes back as its message.
    EXPECT_EQ(validate_sensevoice_pack_contract(good_metadata(), index_of(good_tensors())), std::nullopt);
    auto g = check_sensevoice_runtime_contract(good_metadata());
    ASSERT_TRUE(g);
    // The fields are positional. The fifth, kD / 2 = 4, is derived from d_model 8 and 2 heads
    // rather than read from a key, and the last is the blank token id.
    EXPECT_EQ(*g, (SenseVoiceGeometry{2, 1, kD, 2, kD / 2, kFfn, kK, kFeat, kVocab, 0}));
}

TEST(SenseVoicePackContract, GeometryKeysRefusedWithTheirKey) {
    using Edit = std::function<void(GgufMetadata&)>;
    // Captures by copy, because the edit runs long after set has returned.
    auto set = [](const char* key, GgufMetadataValue v) { return Edit([=](GgufMetadata& m) { m.values[key] = v; }); };
    struct Case {
        Edit edit;
        std::string expected;  // empty: accepted
    };
    // Integers may come as u32, u64 or text, and text may have surrounding spaces or a plus sign.
    // A float is treated as if the key were absent. Bounds are exact: blank 5 is refused for a
    // vocab of 5, whose ids run 0 to 4, and 1 << 32 is one more than u32 holds. 8 is not divisible
    // by 3, and a kernel of 10 is even, so both are refused.
    const Case cases[] = {
        {set("sensevoice.d_model", {std::string(" 8 ")}), ""},
        {set("sensevoice.d_model", {std::string("+8")}), ""},
        {set("sensevoice.d_model", {std::uint64_t{8}}), ""},
        {set("sensevoice.d_model", {std::string("-8")}),
         "metadata 'sensevoice.d_model' is invalid: cannot parse '-8' as u64: invalid digit found in string"},
        {set("sensevoice.d_model", {std::string("8.0")}),
         "metadata 'sensevoice.d_model' is invalid: cannot parse '8.0' as u64: invalid digit found in string"},
        {set("sensevoice.d_model", {1.5f}), "missing required metadata key 'sensevoice.d_model'"},
        {[](GgufMetadata& m) { m.values.erase("sensevoice.tp_layers"); }, "missing required metadata key 'sensevoice.tp_layers'"},
        {set("ctc.blank_token_id", {std::uint32_t{kVocab}}), "metadata 'ctc.blank_token_id' is invalid: blank 5 out of range for vocab_size 5"},
        {set("ctc.blank_token_id", {std::uint64_t{1} << 32}), "metadata 'ctc.blank_token_id' is invalid: value does not fit target u32"},
        {set("sensevoice.ffn_dim", {std::uint32_t{0}}), "metadata 'sensevoice.ffn_dim' is invalid: value must be greater than 0"},
        {set("sensevoice.n_layers", {std::uint32_t{100'000}}), "metadata 'sensevoice.n_layers' is invalid: value 100000 exceeds the architecture ceiling 512"},
        {set("sensevoice.tp_layers", {std::uint32_t{100'000}}), "metadata 'sensevoice.tp_layers' is invalid: value 100000 exceeds the architecture ceiling 512"},
        {set("sensevoice.n_heads", {std::uint32_t{3}}), "metadata 'sensevoice.n_heads' is invalid: n_heads 3 does not divide d_model 8"},
        {set("sensevoice.fsmn_kernel", {std::uint32_t{10}}),
         "metadata 'sensevoice.fsmn_kernel' is invalid: fsmn kernel 10 must be odd (symmetric sanm_shift 0 pad)"},
        {[](GgufMetadata& m) {
             // Both values are invalid on their own; the head count must be the one reported.
             m.values["sensevoice.n_heads"] = {std::uint32_t{3}};
             m.values["sensevoice.fsmn_kernel"] = {std::uint32_t{10}};
         },
         "metadata 'sensevoice.n_heads' is invalid: n_heads 3 does not divide d_model 8"},
    };
    for (const auto& c : cases) {
        auto m = good_metadata();
        c.edit(m);
        auto g = check_sensevoice_runtime_contract(m);
        // Accepted rows all spell d_model as 8 in another form, so the parsed value must equal the
        // baseline.
        if (c.expected.empty()) {
            ASSERT_TRUE(g) << g.error().to_string();
            EXPECT_EQ(g->d_model, kD);
            continue;
        }
        ASSERT_FALSE(g) << c.expected;
        EXPECT_EQ(g.error().to_string(), c.expected);
        // The tensors are intact here, so the full validator must give the same failure, wrapped
        // with its prefix and advice.
        EXPECT_EQ(validate_sensevoice_pack_contract(m, index_of(good_tensors())), metadata_text(c.expected));
    }
}

TEST(SenseVoicePackContract, TensorsPromptAndTokenTablesInCheckingOrder) {
    using Edit = std::function<void(std::map<std::string, Dims>&, GgufMetadata&)>;
    // Replaces one tensor's dimensions and leaves the metadata alone.
    auto dims = [](const char* name, Dims d) { return Edit([=](auto& t, auto&) { t[name] = d; }); };
    const std::string tensor_prefix = "runtime tensor contract validation failed: sensevoice runtime tensor ";
    struct Case {
        Edit edit;
        std::string expected;  // empty: accepted
    };
    // Two layouts are tolerated: the FSMN kernel without its middle 1, and a prompt table stored
    // as [16, 12]. The CTC head is not: [5, 8] has the same 40 elements as [8, 5] but is refused.
    // A [12, 12] prompt table has just 12 rows whichever way it is read, and a third dimension
    // fails with a different message even with enough rows.
    const Case cases[] = {
        {dims("enc.blk.1.attn.fsmn.weight", {kK, kD}), ""},
        {dims("embed.prompt.weight", {16, kFeat}), ""},
        {dims("ctc.head.weight", {kVocab, kD}),
         tensor_prefix + "'ctc.head.weight' has shape [5, 8]: CTC head must be ggml [d_model, vocab] for the ordered head matmul"},
        {dims("enc.blk.0.attn.qkv.weight", {kD, 3 * kD}),
         tensor_prefix + "'enc.blk.0.attn.qkv.weight' has shape [8, 24]: fused QKV projection must be ggml [input_dim, 3*d_model]"},
        {dims("tp.blk.0.attn.norm.weight", {kFeat}),
         tensor_prefix + "'tp.blk.0.attn.norm.weight' has shape [12]: pre-attention LayerNorm gamma must span the block input width"},
        {[](auto& t, auto&) { t.erase("tp.blk.0.ffn.down.bias"); },
         "runtime tensor contract validation failed: sensevoice runtime tensor contract is missing required tensor 'tp.blk.0.ffn.down.bias'"},
        {[](auto& t, auto&) {  // encoder layers are checked before the tails
             // The missing tail tensor and the bias of 8 instead of 16 are both faults; the
             // layer's must win.
             t.erase("enc.after_norm.bias");
             t["enc.blk.1.ffn.up.bias"] = {kD};
         },
         tensor_prefix + "'enc.blk.1.ffn.up.bias' has shape [8]: FFN up bias must span ffn_dim"},
        {dims("embed.prompt.weight", {kFeat, 15}),
         tensor_prefix + "'embed.prompt.weight' has shape [12, 15]: prompt embedding table must have at least 16 rows of feature_dim 12"},
        {dims("embed.prompt.weight", {kFeat, kFeat}),
         tensor_prefix + "'embed.prompt.weight' has shape [12, 12]: prompt embedding table must have at least 16 rows of feature_dim 12"},
        {dims("embed.prompt.weight", {kFeat, 16, 1}),
         tensor_prefix + "'embed.prompt.weight' has shape [12, 16, 1]: prompt embedding rows must be feature_dim wide"},
        {[](auto&, auto& m) { m.values.erase("tokenizer.ggml.tokens"); },
         "sensevoice tokenizer runtime metadata contract validation failed: missing required metadata key 'tokenizer.ggml.tokens'" +
             std::string(kAdvice)},
        {[](auto&, auto& m) { m.values["tokenizer.ggml.tokens"] = {std::vector<std::string>{}}; },
         "sensevoice tokenizer runtime metadata contract validation failed: metadata 'tokenizer.ggml.tokens' is invalid: tokenizer vocab is "
         "empty" + std::string(kAdvice)},
        {[](auto&, auto& m) { m.values["tokenizer.ggml.tokens"] = {std::vector<std::string>{"a", "b"}}; },
         "sensevoice tokenizer runtime metadata contract validation failed: metadata 'tokenizer.ggml.tokens' is invalid: tokenizer vocab has "
         "2 pieces but sensevoice.vocab_size declares vocab_size 5" + std::string(kAdvice)},
        {[](auto& t, auto& m) {  // the prompt table before the token table
             // Four rows are too few and the token list is gone, so the message shows which check
             // runs first.
             t["embed.prompt.weight"] = {kFeat, 4};
             m.values.erase("tokenizer.ggml.tokens");
         },
         tensor_prefix + "'embed.prompt.weight' has shape [12, 4]: prompt embedding table must have at least 16 rows of feature_dim 12"},
    };
    for (const auto& c : cases) {
        auto t = good_tensors();
        auto m = good_metadata();
        c.edit(t, m);
        auto result = validate_sensevoice_pack_contract(m, index_of(t));
        if (c.expected.empty()) {
            EXPECT_EQ(result, std::nullopt);
        } else {
            EXPECT_EQ(result, c.expected);
        }
    }
}

TEST(SenseVoicePackContract, LayerContractListsThirteenTensorsOfTheLayer) {
    auto g = check_sensevoice_runtime_contract(good_metadata());
    ASSERT_TRUE(g);
    // Both stacks start at index 0, but only the encoder's first layer takes the feature width.
    const auto first = sensevoice_layer_tensor_contract(*g, SenseVoiceStack::Encoder, 0);
    const auto tp = sensevoice_layer_tensor_contract(*g, SenseVoiceStack::Transcription, 0);
    ASSERT_EQ(first.size(), 13u);
    ASSERT_EQ(tp.size(), 13u);
    // Position 2 is the QKV weight, so reordering the contract breaks these checks. The same shape
    // [12, 24] passes for the encoder's first layer and fails for the transcription layer, which
    // needs [8, 24].
    EXPECT_EQ(first[2].tensor, "enc.blk.0.attn.qkv.weight");
    EXPECT_TRUE(registry::tensor_shape_rule_passes(first[2].rule, {kFeat, 3 * kD}));
    EXPECT_EQ(tp[2].tensor, "tp.blk.0.attn.qkv.weight");
    EXPECT_TRUE(registry::tensor_shape_rule_passes(tp[2].rule, {kD, 3 * kD}));
    EXPECT_FALSE(registry::tensor_shape_rule_passes(tp[2].rule, {kFeat, 3 * kD}));
}

}  // namespace pack_contract_test
}  // namespace vestral::models::sensevoice
