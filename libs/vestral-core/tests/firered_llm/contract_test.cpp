// The pack's three geometries and its tensor contract: zeros before ceilings before cross checks,
// each failure naming its key, and the tensors in order with the LLM's own texts.
#include <gtest/gtest.h>

#include <functional>

#include "llm_fixture.h"
#include "models/firered_llm/import/runtime_contract.h"
#include "models/firered_llm/import/tensor_roles.h"

namespace vestral::models::firered_llm {
namespace {

using ggml_runtime::GgufMetadata;

// Runs the encoder, adapter and decoder readers in that order and stops at the first error, so
// with bad keys in two groups the earlier group is the one named. The parsed configs are thrown
// away; only the error text matters.
std::string first_failure(const GgufMetadata& m) {
    if (auto e = read_firered_llm_encoder_config(m); !e) return e.error().to_string();
    if (auto a = read_firered_llm_adapter_config(m); !a) return a.error().to_string();
    if (auto d = read_firered_llm_decoder_config(m); !d) return d.error().to_string();
    return "passed";
}

// Single-override rows pin one check each, while rows with two overrides pin which check wins.
TEST(FireRedLlmMetadata, EachReaderNamesTheFirstBadKey) {
    struct Case {
        std::vector<std::pair<std::string, std::uint64_t>> values;
        std::string text;
    };
    const std::string invalid = "metadata '";
    // Limits are tested from both sides: 64 passes and 65 fails for the downsample rate, and token
    // id 259 passes where 260 fails. Each subsampling stage turns n mels into (n - 1) / 2: 80
    // gives 39, then 19, and 8 channels make 152; 7 gives 3, then 1, hence 8. A width of 6 passes
    // the minimum of 5 but leaves only 2 for the second stage. A d_model of 100000 fails by
    // itself, yet a zero n_layers beside it is reported first. The id 2^32 fails on its width
    // before any vocabulary comparison.
    const std::vector<Case> cases = {
        {{}, "passed"},
        {{{"firered_llm.adapter.downsample_rate", 64}}, "passed"},
        {{{"firered_llm.adapter.downsample_rate", 65}}, invalid + "firered_llm.adapter.downsample_rate' is invalid: value 65 exceeds the architecture ceiling 64"},
        {{{"firered.encoder.feature_dim", 6}}, invalid + "firered.encoder.feature_dim' is invalid: feature_dim 6 underflows the second stride-2 subsample stage"},
        {{{"firered.encoder.feature_dim", 4}},
         invalid + "firered.encoder.feature_dim' is invalid: feature_dim 4 is too small for two stride-2 subsampling stages (need >= 5)"},
        {{{"firered.encoder.feature_dim", 7}, {"firered.encoder.subsample_out_dim", 8}}, "passed"},
        {{{"firered.encoder.feature_dim", 7}}, invalid + "firered.encoder.subsample_out_dim' is invalid: subsample_out_dim 152 != channels 8 x subsampled 7-mel width (8)"},
        {{{"firered.encoder.pe_len", 2000}}, invalid + "firered.encoder.pe_len' is invalid: rel-pos table length 2000 must be odd (2*max-1)"},
        {{{"firered.encoder.pe_len", 1048577}, {"firered.encoder.n_layers", 0}}, invalid + "firered.encoder.n_layers' is invalid: value must be greater than 0"},
        {{{"firered_llm.llm.n_layers", 0}, {"firered_llm.llm.d_model", 100000}}, invalid + "firered_llm.llm.n_layers' is invalid: value must be greater than 0"},
        {{{"firered_llm.llm.d_model", 100000}}, invalid + "firered_llm.llm.d_model' is invalid: value 100000 exceeds the architecture ceiling 65536"},
        {{{"firered_llm.llm.head_dim", 4}}, invalid + "firered_llm.llm.head_dim' is invalid: n_heads 4 * head_dim 4 != d_model 32"},
        {{{"firered_llm.llm.n_kv_heads", 3}}, invalid + "firered_llm.llm.n_kv_heads' is invalid: n_heads 4 is not a multiple of n_kv_heads 3"},
        {{{"firered_llm.llm.speech_token_id", test::kVocab}},
         invalid + "firered_llm.llm.speech_token_id' is invalid: token id 260 out of range for vocab_size 260"},
        {{{"firered_llm.llm.speech_token_id", test::kVocab - 1}}, "passed"},
        {{{"firered_llm.llm.speech_token_id", 300}, {"firered_llm.llm.chatml_im_start_token_id", 400}},
         invalid + "firered_llm.llm.chatml_im_start_token_id' is invalid: token id 400 out of range for vocab_size 260"},
        {{{"firered_llm.llm.endoftext_token_id", 1ull << 32}}, invalid + "firered_llm.llm.endoftext_token_id' is invalid: value does not fit target u32"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one row's overrides from leaking into the next.
        auto m = test::llm_metadata();
        for (const auto& [key, value] : c.values) m.values[key] = {value};
        EXPECT_EQ(first_failure(m), c.text);
    }
    // The table can only set values, so a missing key needs its own case: it gets a different text
    // from a zero or oversized one.
    auto m = test::llm_metadata();
    m.values.erase("firered_llm.llm.max_positions");
    EXPECT_EQ(first_failure(m), "missing required metadata key 'firered_llm.llm.max_positions'");
}

// An index holding every obligation's tensor with a shape that meets it.
ggml_runtime::GgufTensorIndex index_of(const std::vector<registry::TensorShapeContract>& obligations, std::string_view skip = {},
                                       std::string_view reshaped = {}) {
    ggml_runtime::GgufTensorIndexSnapshot snapshot{"mem.vstr", 0, {}};
    // Offsets advance by 32 for each tensor kept, so no two entries share one; the shapes are not
    // used to size the data.
    std::uint64_t offset = 0;
    for (const auto& o : obligations) {
        if (o.tensor == skip) continue;
        std::vector<std::uint64_t> dims;
        // A vector rule gives one dimension and an exact rule gives its own list, so the index is
        // derived from the contract being tested and follows it when shapes change.
        if (const auto* v = std::get_if<registry::VectorLen>(&o.rule)) dims = {v->n};
        if (const auto* e = std::get_if<registry::ExactDims>(&o.rule)) dims = e->dims;
        // A trailing 1 keeps the element count and changes only the rank, so [80] becomes [80, 1];
        // a check that compared element counts alone would let it through.
        if (o.tensor == reshaped) dims.push_back(1);
        snapshot.tensors.push_back({o.tensor, dims, 0, "f32", 0, offset});
        offset += 32;
    }
    return std::move(*ggml_runtime::gguf_tensor_index_from_snapshot(std::move(snapshot)));
}

TEST(FireRedLlmContract, TensorsAreCheckedInOrderWithTheFamilyTexts) {
    const auto m = test::llm_metadata();
    auto obligations = firered_llm_tensor_obligations(*read_firered_llm_encoder_config(m), *read_firered_llm_adapter_config(m),
                                                      *read_firered_llm_decoder_config(m));
    ASSERT_TRUE(obligations) << obligations.error();
    // CMVN and subsampling 8, 34 per encoder layer, the adapter 4, 12 per decoder layer and the tail 3.
    ASSERT_EQ(obligations->size(), 8u + 2 * 34 + 4 + 2 * 12 + 3);
    // Index 76 comes right after the 8 leading tensors and two encoder layers of 34, which makes
    // it the adapter's first. The order matters because validation reports the first obligation
    // that fails.
    EXPECT_EQ((*obligations)[8 + 68].tensor, "adapter.linear1.weight");
    EXPECT_EQ(obligations->back().tensor, "llm.lm_head.weight");
    // No value means the pack passed; a returned string is the failure text.
    EXPECT_EQ(validate_firered_llm_runtime_metadata(m, index_of(*obligations)), std::nullopt);
    const std::string prefix = "runtime tensor contract validation failed: ";
    // Removing the final obligation shows that the check runs to the end of the list.
    EXPECT_EQ(validate_firered_llm_runtime_metadata(m, index_of(*obligations, "llm.lm_head.weight")),
              prefix + "firered-llm missing required GGUF tensor 'llm.lm_head.weight'");
    EXPECT_EQ(validate_firered_llm_runtime_metadata(m, index_of(*obligations, {}, "frontend.cmvn.neg_mean")),
              prefix + "firered-llm GGUF tensor 'frontend.cmvn.neg_mean' has invalid shape [80, 1]: expected feature_dim-sized CMVN neg_mean vector");
    // Block 1 is the second decoder layer, so per-layer obligations are enforced beyond the first
    // block, biases included.
    EXPECT_EQ(validate_firered_llm_runtime_metadata(m, index_of(*obligations, "llm.blk.1.attn_v.bias")),
              prefix + "firered-llm missing required GGUF tensor 'llm.blk.1.attn_v.bias'");

    // The index still matches the original metadata and only the adapter's declared width changes,
    // from 32 to 16. The failure is the disagreement with the decoder's d_model, and its text
    // carries the metadata prefix instead of the tensor one.
    auto narrower = m;
    narrower.values["firered_llm.adapter.llm_dim"] = {std::uint32_t{16}};
    EXPECT_EQ(validate_firered_llm_runtime_metadata(narrower, index_of(*obligations)),
              "firered-llm runtime metadata contract validation failed: metadata 'firered_llm.adapter.llm_dim' is invalid: adapter llm_dim 16 != "
              "firered_llm.llm.d_model 32 (this pack was likely produced by an outdated or incompatible conversion pipeline; re-convert or re-pull the "
              "model pack)");
}

TEST(FireRedLlmTensorRoles, EncoderAndAdapterMatricesLanguageModelMatricesAndTheRest) {
    // Role 0 covers encoder and adapter weight matrices, 1 the language model's, and 5 everything
    // else. The prefix alone does not decide: an adapter bias and an encoder positional bias get
    // 5. Neither does the suffix: a weight under "dec." also gets 5.
    const std::pair<const char*, std::uint8_t> cases[] = {
        {"enc.blk.0.attn.q.weight", 0}, {"adapter.linear1.weight", 0}, {"llm.blk.1.ffn_up.weight", 1}, {"llm.lm_head.weight", 1},
        {"adapter.linear1.bias", 5},    {"enc.blk.0.attn.pos_bias_u", 5}, {"frontend.cmvn.neg_mean", 5}, {"firered.mel_filters", 5},
        {"dec.out_proj.weight", 5},
    };
    for (auto [name, role] : cases) EXPECT_EQ(classify_firered_llm_tensor_name(name), role) << name;
}

}  // namespace
}  // namespace vestral::models::firered_llm
