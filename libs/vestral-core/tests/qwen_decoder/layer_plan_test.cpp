// Layer plans from the pack's index and the decoder's memory quotes: plans record what the index
// holds, refuse what the contract does not match in their own words, and the quotes are the sums
// of their parts for both tiny shapes.
#include "decoder_fixture.h"
#include "models/qwen_decoder/layer_plan.h"
#include "models/qwen_decoder/runtime_quote.h"
#include "nn/llm_decoder.h"

namespace vestral::models::qwen_decoder {
namespace {

using namespace test;

// The returned pointer shares ownership of the index, so it stays valid after the local source and
// reader are gone. The checks are EXPECTs because ASSERT cannot be used in a function that returns
// a value.
std::shared_ptr<const ggml_runtime::GgufTensorIndex> pack_index(const std::filesystem::path& path) {
    auto source = ggml_runtime::open_runtime_source(path);
    EXPECT_TRUE(source.has_value());
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    EXPECT_TRUE(reader.has_value());
    return reader->index;
}

// Replaces only the geometry. The names and the family still fit the pack, so a refusal comes from
// the changed sizes.
QwenDecoderContract contract_with(const TinyConfig& c, QwenDecoderContractGeometry g) {
    QwenDecoderContract contract = tiny_contract(c);
    contract.geometry = g;
    return contract;
}

// Every name a layer's name set holds.
std::uint64_t name_bytes(const QwenLayerNameSet& n) {
    std::uint64_t total = 0;
    for (const std::string* s : {&n.attn_norm_name, &n.q_name, &n.k_name, &n.v_name, &n.o_name, &n.ffn_norm_name, &n.gate_name, &n.up_name,
                                 &n.down_name}) {
        // Counts characters without terminator or spare capacity: "blk.1.attn_q.weight" adds 19.
        total += s->size();
    }
    // These names are optional and an absent one adds nothing, so the same sum serves the family
    // with query and key norms and the one with biases.
    for (const auto* s : {&n.q_norm_name, &n.k_norm_name, &n.q_bias_name, &n.k_bias_name, &n.v_bias_name}) total += *s ? (*s)->size() : 0;
    return total;
}

TEST(QwenLayerPlans, PlansRecordTheIndexEntriesOfEveryObligedTensor) {
    for (const TinyConfig* config : {&kQwen3, &kQwen2}) {
        SCOPED_TRACE(config->name);
        testing::TempDir dir;
        const auto index = pack_index(write_tiny_pack(dir, *config, WeightType::F16));
        const QwenDecoderContract contract = tiny_contract(*config);
        auto plans = plan_whole_decoder_layers(*index, contract);
        ASSERT_TRUE(plans.has_value()) << fmt_qwen_llm_tensor_error(plans.error());
        ASSERT_EQ(plans->size(), 2u);
        const auto& g = config->geometry;
        // The second layer is examined, so a plan that used layer 0's names throughout would fail.
        const QwenLayerPlan& p = (*plans)[1];
        const QwenLayerNameSet names = contract.layer_names(1);
        const auto* q = ggml_runtime::find_gguf_tensor_entry(*index, names.q_name);
        EXPECT_EQ(p.q.tensor_name, names.q_name);
        EXPECT_EQ(p.q.in_dim, g.d_model);
        // The query width comes from the heads and not from the model width: for kQwen3 it is 4 *
        // 32 = 128, while d_model is 64.
        EXPECT_EQ(p.q.out_dim, g.n_heads * g.head_dim);
        EXPECT_EQ(p.q.stored_ne1, g.n_heads * g.head_dim);
        EXPECT_EQ(p.q.ggml_type, 1u);  // f16
        // Two bytes per f16 element: for kQwen3 that makes 64 * 128 * 2 = 16384.
        EXPECT_EQ(p.q.size_bytes, g.d_model * g.n_heads * g.head_dim * 2);
        EXPECT_EQ(p.q.offset_bytes, q->offset_bytes);
        // The down projection runs back from the feed-forward width to the model width, so its
        // input is ffn_dim.
        EXPECT_EQ(p.down.in_dim, g.ffn_dim);
        EXPECT_EQ(p.ffn_norm.len, g.d_model);
        EXPECT_EQ(p.ffn_norm.ggml_type, 0u);  // f32
        // The families differ in their optional tensors: Qwen3 plans carry query and key norms,
        // Qwen2 plans carry biases, and neither may claim the other's.
        const bool qwen3 = config->family == QwenDecoderFamily::Qwen3;
        EXPECT_EQ(p.q_norm.has_value(), qwen3);
        EXPECT_EQ(p.v_bias.has_value(), !qwen3);
        if (!qwen3) {
            // The value bias has one element per output of the value matrix, so it follows the
            // key/value heads and not the query heads.
            EXPECT_EQ(p.v_bias->len, g.n_kv_heads * g.head_dim);
        }
        EXPECT_EQ(p.head_dim, g.head_dim);

        // The retained bytes of the plans, built or still to build.
        std::uint64_t expected = 2 * sizeof(QwenLayerPlan);
        // Sizes, types and offsets already lie inside the plan struct, so the name strings are the
        // only addition.
        for (std::uint64_t i = 0; i < 2; ++i) expected += name_bytes(contract.layer_names(i));
        EXPECT_EQ(quote_qwen_layer_plans(*plans), expected);
        // This quote sees just the contract and has to reach the same number as the one from built
        // plans, so that memory can be accounted for before any plan exists.
        EXPECT_EQ(quote_qwen_decoder_plan_names(contract), expected);
    }
}

TEST(QwenLayerPlans, RefusalsNameTheTensorItsShapeAndTheReason) {
    testing::TempDir dir;
    // The fifth argument names a tensor whose two dims are written in swapped order, so the query
    // matrix is stored as [128, 64] instead of [64, 128]. The fourth, used further down, names a
    // tensor to leave out.
    const auto swapped = pack_index(write_tiny_pack(dir, kQwen3, WeightType::F32, "", "blk.0.attn_q.weight"));
    testing::TempDir other;
    const auto good = pack_index(write_tiny_pack(other, kQwen3, WeightType::F32));
    testing::TempDir third;
    const auto no_up = pack_index(write_tiny_pack(third, kQwen3, WeightType::F32, "blk.1.ffn_up.weight"));
    // Three geometries, each wrong in one number, are checked against a pack that is itself
    // complete.
    QwenDecoderContractGeometry narrow_ffn = kQwen3.geometry, narrow = kQwen3.geometry, bad = kQwen3.geometry;
    // The pack stores 96. The attention matrices do not depend on this width, so the gate is the
    // first tensor to be refused.
    narrow_ffn.ffn_dim = 80;
    // The attention norm is checked before the projections, so it is the one reported, with its
    // stored length of 64 against 32.
    narrow.d_model = 32;
    // 4 query heads cannot be shared evenly among 3 key/value heads. This is refused for the layer
    // contract as a whole, so the message names no tensor of the pack.
    bad.n_kv_heads = 3;
    struct Case {
        const char* name;
        // Borrowed from the shared pointers above, which live until the end of the test.
        const ggml_runtime::GgufTensorIndex* index;
        QwenDecoderContract contract;
        std::string text;
    };
    const Case cases[] = {
        {"stored [out, in]", swapped.get(), tiny_contract(kQwen3),
         "qwen3-asr llm transformer tensor 'blk.0.attn_q.weight' has invalid shape [128, 64]: qwen-family projection weights must use the "
         "ggml [in, out] dim order (contract ExactDims [64, 128]); this pack stores them as [out, in], which indicates it was built by an "
         "older importer - re-pack from source with the current build (query projection must be ggml [d_model, n_heads*head_dim])"},
        {"missing", no_up.get(), tiny_contract(kQwen3),
         "qwen3-asr llm transformer tensor 'blk.1.ffn_up.weight' has invalid shape []: tensor is missing from GGUF tensor index"},
        {"other dims", good.get(), contract_with(kQwen3, narrow_ffn),
         "qwen3-asr llm transformer tensor 'blk.0.ffn_gate.weight' has invalid shape [64, 96]: contract ExactDims [64, 80] not matched (FFN "
         "gate projection must be ggml [d_model, ffn_dim])"},
        {"vector length", good.get(), contract_with(kQwen3, narrow),
         "qwen3-asr llm transformer tensor 'blk.0.attn_norm.weight' has invalid shape [64]: contract requires vector len 32 (attention "
         "RMSNorm must span d_model)"},
        {"head ratio", good.get(), contract_with(kQwen3, bad),
         "qwen3-asr llm transformer tensor '<decoder layer contract>' has invalid shape QwenDecoderContractGeometry { n_layers: 2, d_model: "
         "64, n_heads: 4, n_kv_heads: 3, head_dim: 32, ffn_dim: 96, vocab_size: 128 }: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto plans = plan_whole_decoder_layers(*c.index, c.contract);
        ASSERT_FALSE(plans.has_value());
        // Only the beginning is compared, so the head ratio case can leave the reason after the
        // colon open. A message shorter than the expected text still fails, since substr then
        // returns all of it.
        EXPECT_EQ(fmt_qwen_llm_tensor_error(plans.error()).substr(0, c.text.size()), c.text);
    }
    // 128 * 1000 * 8 = 1024000. The next call would need 2^40 * 2^30 * 2 = 2^71 elements, more
    // than 64 bits can hold, and must report that instead of a wrapped product.
    EXPECT_EQ(resident_plane_elements(128, 1000, 8), 1024000u);
    EXPECT_EQ(resident_plane_elements(1ull << 40, 1ull << 30, 2).error().to_string(),
              "ggml cpu graph input tensors are unsupported: batched resident KV slot plane size overflow");
}

TEST(QwenDecoderQuotes, QuotesAreTheSumsOfTheirParts) {
    for (const TinyConfig* config : {&kQwen3, &kQwen2}) {
        SCOPED_TRACE(config->name);
        testing::TempDir dir;
        const auto index = pack_index(write_tiny_pack(dir, *config, WeightType::F16));
        const QwenDecoderContract contract = tiny_contract(*config);
        const auto& g = config->geometry;
        // The plan quote is a part of both sums below. Its own value is checked by the plan test
        // above.
        const std::uint64_t plan = *quote_qwen_decoder_plan_names(contract);
        const std::string embedding = "token_embd.weight";
        const auto* entry = ggml_runtime::find_gguf_tensor_entry(*index, embedding);
        // The embedding as a mapped descriptor, the norm and the output matrix as f32 copies; a
        // tied decoder's output matrix is the embedding once more.
        registry::PreparedRuntimeQuote acc;
        ASSERT_TRUE(quote_qwen_decoder_plan(acc, *index, contract).has_value());
        // For kQwen3 the parts beyond the plan are 17 name bytes, 16, 64 * 4 = 256 for the norm
        // and 64 * 128 * 4 = 32768 for the output matrix, 33057 in total.
        EXPECT_EQ(acc.retained_bytes, plan + embedding.size() + 16 + g.d_model * 4 + g.d_model * g.vocab_size * 4);

        for (bool graph_logits : {false, true}) {
            SCOPED_TRACE(graph_logits);
            // With logits computed in the graph no host copies of the norm and output matrix are
            // charged. Otherwise they cost (64 + 64 * 128) * 4 = 33024 bytes for kQwen3.
            const std::uint64_t head = graph_logits ? 0 : (g.d_model + g.d_model * g.vocab_size) * 4;
            const std::uint64_t owned_embedding = entry->name.size() + entry->type_name.size() + 32;
            // Layers are charged here as handles, one struct for each of the two layers, and not
            // by the size of their matrices.
            const std::uint64_t retained = head + 2 * sizeof(nn::LlmDecoderLayerWeights) + owned_embedding;
            auto quote = quote_qwen_decoder_runtime(*index, contract, graph_logits);
            ASSERT_TRUE(quote.has_value()) << quote.error();
            EXPECT_EQ(quote->retained, retained);
            // The plans count towards the peak but not the retained bytes: they are needed while
            // loading and not kept afterwards.
            EXPECT_EQ(quote->peak, retained + plan);
        }
    }
    testing::TempDir dir;
    const auto no_embedding = pack_index(write_tiny_pack(dir, kQwen3, WeightType::F16, "token_embd.weight"));
    registry::PreparedRuntimeQuote acc;
    auto failed = quote_qwen_decoder_plan(acc, *no_embedding, tiny_contract(kQwen3));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().detail, "required tensor 'token_embd.weight' is missing");
    EXPECT_EQ(failed.error().stage, "prepared_runtime_quote");
    // The plan part is charged before the embedding is looked up and stays charged when that
    // lookup fails, so a caller must not expect an unchanged total after an error.
    EXPECT_EQ(acc.retained_bytes, *quote_qwen_decoder_plan_names(tiny_contract(kQwen3)));
    QwenDecoderContract huge = tiny_contract(kQwen3);
    // 2^62 layer structs of more than 4 bytes each exceed 2^64. The index also lacks its
    // embedding, so this error shows that the layer product is checked first.
    huge.geometry.n_layers = 1ull << 62;
    EXPECT_EQ(quote_qwen_decoder_runtime(*no_embedding, huge, false).error(), "qwen decoder layer-handle quote overflowed");
}

}  // namespace
}  // namespace vestral::models::qwen_decoder
