/*
 * Checks the Qwen decoder contract from both sides: which inputs it refuses and with what text,
 * and which tensor obligations an accepted contract yields. The name helpers derive their sets
 * from one complete Qwen3 set, so a refused case departs from a valid input only in what it
 * changes. A test passes geometry, name function, tail names and family to the builder, then hands
 * the result to the obligation functions. The expected counts and shapes follow from the shared
 * geometry constant, so changing it changes the numbers asserted below.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "models/qwen_decoder/decoder_contract.h"

namespace vestral::models::qwen_decoder {
namespace {

// The nine base names are filled by position, so their order must match the member order of the
// set; swapping two would still compile and would mislabel tensors. With the two norm names added
// by member, a layer has 9 + 2 = 11 names, the factor used in the untied size check.
QwenLayerNameSet qwen3_names(std::uint64_t i) {
    auto n = [i](std::string_view s) { return fmt::format("blk.{}.{}", i, s); };
    QwenLayerNameSet set{n("attn_norm"), n("q"), n("k"), n("v"), n("o"), n("ffn_norm"), n("gate"), n("up"), n("down")};
    set.q_norm_name = n("q_norm");
    set.k_norm_name = n("k_norm");
    return set;
}
// Keeps the nine base names, drops both norms and adds three biases, which gives the 12
// obligations per layer expected for Qwen2.
QwenLayerNameSet qwen2_names(std::uint64_t i) {
    auto set = qwen3_names(i);
    set.q_norm_name.reset();
    set.k_norm_name.reset();
    set.q_bias_name = fmt::format("blk.{}.q_bias", i);
    set.k_bias_name = fmt::format("blk.{}.k_bias", i);
    set.v_bias_name = fmt::format("blk.{}.v_bias", i);
    return set;
}
// Setting just one of the two norms is enough for the refusal, as the family check tests whether a
// name is present. The text carries no layer index because that check fails before the name
// matters.
QwenLayerNameSet qwen2_with_q_norm(std::uint64_t i) {
    auto set = qwen2_names(i);
    set.q_norm_name = "blk.q_norm";
    return set;
}
// Both members become "blk.0.gate" in layer 0, the name the duplicate refusal quotes.
QwenLayerNameSet up_is_gate(std::uint64_t i) {
    auto set = qwen3_names(i);
    set.up_name = set.gate_name;
    return set;
}

// Query width is 16 heads times 128, so 2048, which differs from the model width of 1024; a shape
// built from the wrong one of the two would fail the test.
constexpr QwenDecoderContractGeometry kGeometry{28, 1024, 16, 8, 128, 3072, 151936};
constexpr QwenTailNames kUntied{"output_norm.weight", "token_embd.weight", "output.weight"};
constexpr QwenTailNames kTied{"output_norm.weight", "token_embd.weight", std::nullopt};

TEST(QwenDecoderContract, RefusalsInTheirOrder) {
    // Works on a copy, so a change made for one case does not reach the next one.
    auto with = [](auto change) {
        QwenDecoderContractGeometry g = kGeometry;
        change(g);
        return g;
    };
    struct Case {
        QwenDecoderContractGeometry geometry;
        QwenLayerNamesFn names;
        QwenTailNames tail;
        QwenDecoderFamily family;
        std::string text;
    };
    // The limits are probed one step outside: 513 layers against 512, and 1000001 tokens against
    // 1000000. For the head ratio, 14 % 4 leaves 2. Qwen2 names under the Qwen3 family lack both
    // norms and carry biases as well, yet the text names q_norm, so the first problem found is the
    // one reported.
    const std::vector<Case> cases = {
        {with([](auto& g) { g.n_layers = 0; }), qwen3_names, kUntied, QwenDecoderFamily::Qwen3, "qwen decoder n_layers must be positive"},
        {with([](auto& g) { g.vocab_size = 1'000'001; }), qwen3_names, kUntied, QwenDecoderFamily::Qwen3,
         "qwen decoder vocab_size (1000001) exceeds architecture ceiling 1000000"},
        {with([](auto& g) { g.n_layers = 513; }), qwen3_names, kUntied, QwenDecoderFamily::Qwen3,
         "qwen decoder n_layers (513) exceeds architecture ceiling 512"},
        {with([](auto& g) { g.n_heads = 14, g.n_kv_heads = 4; }), qwen3_names, kUntied, QwenDecoderFamily::Qwen3,
         "qwen decoder n_heads (14) must be a multiple of n_kv_heads (4)"},
        {kGeometry, qwen3_names, {"output_norm.weight", "token_embd.weight", "token_embd.weight"}, QwenDecoderFamily::Qwen3,
         "qwen decoder untied output_weight must name a distinct tensor"},
        {kGeometry, qwen3_names, {"", "token_embd.weight", std::nullopt}, QwenDecoderFamily::Qwen3,
         "qwen decoder tail output_norm name must not be empty"},
        {kGeometry, qwen3_names, {"same", "same", std::nullopt}, QwenDecoderFamily::Qwen3,
         "qwen decoder output_norm and token_embd names must differ"},
        {kGeometry, qwen2_with_q_norm, kUntied, QwenDecoderFamily::Qwen2, "qwen decoder Qwen2 requires q_norm name presence=false"},
        {kGeometry, qwen2_names, kUntied, QwenDecoderFamily::Qwen3, "qwen decoder Qwen3 requires q_norm name presence=true"},
        {kGeometry, up_is_gate, kUntied, QwenDecoderFamily::Qwen3, "qwen decoder layer tensor name 'blk.0.gate' is duplicated"},
    };
    for (const auto& c : cases) {
        auto contract = build_qwen_decoder_contract(c.geometry, c.names, c.tail, c.family);
        // Stops the test here if a contract was built, since reading error() from an expected that
        // holds a value is undefined.
        ASSERT_FALSE(contract) << c.text;
        EXPECT_EQ(contract.error(), c.text);
    }
    // The vocabulary ceiling itself is accepted, and so are as many key/value heads as heads,
    // because 16 % 16 is 0.
    EXPECT_TRUE(build_qwen_decoder_contract(with([](auto& g) { g.vocab_size = 1'000'000; }), qwen3_names, kUntied, QwenDecoderFamily::Qwen3));
    EXPECT_TRUE(build_qwen_decoder_contract(with([](auto& g) { g.n_kv_heads = 16; }), qwen3_names, kUntied, QwenDecoderFamily::Qwen3));
}

TEST(QwenDecoderContract, ObligationsAreLayerMajorThenTheTail) {
    auto untied = build_qwen_decoder_contract(kGeometry, qwen3_names, kUntied, QwenDecoderFamily::Qwen3);
    ASSERT_TRUE(untied) << untied.error();
    auto list = qwen_decoder_contract_obligations(*untied);
    ASSERT_TRUE(list) << list.error();
    // 28 layers of 11 tensors plus output norm, embedding and separate head: 311.
    ASSERT_EQ(list->size(), 28u * 11 + 3);
    EXPECT_EQ(list->front().tensor, "blk.0.attn_norm");
    EXPECT_EQ(list->back().tensor, "output.weight");
    EXPECT_EQ(list->back().requirement, "logits head must be ggml [d_model, vocab]");
    const auto& q = (*list)[1];
    EXPECT_EQ(q.tensor, "blk.0.q");
    EXPECT_EQ(registry::tensor_shape_rule_debug(q.rule), "ExactDims([1024, 2048])");
    EXPECT_EQ((*list)[5].tensor, "blk.0.q_norm");
    // Index 5 holds the query norm, although the name set lists ffn_norm sixth: obligations have
    // an order of their own. The norm's length is the width of one head, 128, not the full 2048.
    EXPECT_EQ(registry::tensor_shape_rule_debug((*list)[5].rule), "VectorLen(128)");

    auto tied = build_qwen_decoder_contract(kGeometry, qwen2_names, kTied, QwenDecoderFamily::Qwen2);
    ASSERT_TRUE(tied) << tied.error();
    auto tied_list = qwen_decoder_contract_obligations(*tied);
    ASSERT_TRUE(tied_list);
    // 28 layers of 12 plus two tail tensors, as a tied head adds none: 338. The embedding is
    // therefore last.
    ASSERT_EQ(tied_list->size(), 28u * 12 + 2);
    EXPECT_EQ(tied_list->back().tensor, "token_embd.weight");
    EXPECT_EQ((*tied_list)[5].tensor, "blk.0.q_bias");
    // 1024 is 8 key/value heads times 128; a length taken from the 16 query heads would be 2048.
    EXPECT_EQ(registry::tensor_shape_rule_debug((*tied_list)[6].rule), "VectorLen(1024)");

    // One layer by index is that layer's part of the whole list; an index past the layers is refused.
    auto last_layer = qwen_decoder_layer_obligations_at(*tied, 27);
    ASSERT_TRUE(last_layer) << last_layer.error();
    ASSERT_EQ(last_layer->size(), 12u);
    // Layer 27 starts at 27 * 12 = 324 in the whole list.
    EXPECT_EQ(last_layer->front().tensor, (*tied_list)[27 * 12].tensor);
    auto outside = qwen_decoder_layer_obligations_at(*tied, 28);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "qwen decoder layer index 28 is outside n_layers=28");

    // A layer whose option asks for a name the set lacks.
    auto missing = qwen_decoder_layer_obligations(kGeometry, {true, false}, qwen2_names(0));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "qwen decoder options.qk_norm requires q_norm_name on the layer name set");
}

}  // namespace
}  // namespace vestral::models::qwen_decoder
