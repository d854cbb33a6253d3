// Hostile packs: each copy of the seeded pack with one key or tensor at odds with the rest is
// refused when it is verified or its first request builds the runtime, with its text, and reads
// nothing out of bounds (the sanitized build runs these).
#include <gtest/gtest.h>

#include "hostile_pack.h"
#include "llm_fixture.h"
#include "models/firered_llm/decoder/written_pack_check.h"
#include "models/firered_llm/import/checkpoint_import.h"

namespace vestral::models::firered_llm {
namespace {

using vestral::testing::HostileCase;
using vestral::testing::HostilePack;
using vestral::testing::with_tokens_cut_to;
using vestral::testing::with_u32;
using vestral::testing::with_vocabulary_cut_to;

// Gives its tests one imported pack of the "chain" checkpoint to start from, which each case then
// puts at odds with itself.
class FireRedLlmHostilePack : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp also keeps the test body from running, so pack() is not asked to
        // import a folder that was not made.
        if (!test::checkpoint_folder().ready) GTEST_SKIP() << "torch is not installed";
    }
    static std::filesystem::path pack() {
        // Static, so the imported packs outlive a single call and the returned path stays usable
        // until the process ends.
        static testing::ImportedPacks made;
        return made.get("chain", [](const auto& out) {
            // The pack goes through the ordinary import with its tokenizer check, so it starts out
            // consistent and a refusal below comes from the one change made to it.
            return convert_local_firered_llm_source_to_runtime_pack(test::import_request(test::checkpoint_folder().path / "chain", out), check_firered_llm_written_tokenizer);
        });
    }
};

TEST_F(FireRedLlmHostilePack, EachContradictionIsRefusedAtLoadWithItsText) {
    // Each case is a label, the change and the text of the refusal. The pack has d_model 32, 4
    // heads of 8 and 151647 tokens, so 3 heads give 3 * 8 = 24 and fail the width check, and that
    // check answers even where the case is about the kv heads. Ids run up to 151646, which puts
    // 200000 out of range. With the vocabulary cut to 1000, the turn start 151644 is the id
    // reported. The values 0xFFFFFFFF and 0x80000000 appear in decimal in the texts, as 4294967295
    // and 2147483648.
    const std::vector<HostileCase> cases = {
        {"encoder heads that do not divide", with_u32("firered.encoder.n_heads", 3), "'firered.encoder.head_dim' is invalid: n_heads 3 * head_dim 8 != d_model 32"},
        {"huge decoder layer count", with_u32("firered_llm.llm.n_layers", 0xFFFFFFFF), "'firered_llm.llm.n_layers' declares 4294967295 layers, more than the 109 tensors"},
        {"heads not a multiple of the kv heads", with_u32("firered_llm.llm.n_heads", 3), "'firered_llm.llm.head_dim' is invalid: n_heads 3 * head_dim 8 != d_model 32"},
        {"speech id past the vocabulary", with_u32("firered_llm.llm.speech_token_id", 200000),
         "'firered_llm.llm.speech_token_id' is invalid: token id 200000 out of range for vocab_size 151647"},
        {"turn start past the vocabulary", with_u32("firered_llm.llm.chatml_im_start_token_id", 0xFFFFFFFF),
         "'firered_llm.llm.chatml_im_start_token_id' is invalid: token id 4294967295 out of range"},
        {"vocabulary and tables smaller than the special ids",
         with_vocabulary_cut_to("firered_llm.llm.vocab_size", 1000, 32, {"llm.tok_emb.weight", "llm.lm_head.weight"}),
         "'firered_llm.llm.chatml_im_start_token_id' is invalid: token id 151644 out of range for vocab_size 1000"},
        {"token list shorter than the vocabulary", with_tokens_cut_to(1000), "'tokenizer.ggml.tokens' has 1000 tokens, fewer than 'firered_llm.llm.vocab_size'"},
        {"no downsampling", with_u32("firered_llm.adapter.downsample_rate", 0), "'firered_llm.adapter.downsample_rate' is invalid: value must be greater than 0"},
        {"huge downsampling", with_u32("firered_llm.adapter.downsample_rate", 0x80000000), "value 2147483648 exceeds the architecture ceiling 64"},
        {"adapter width other than the decoder's", with_u32("firered_llm.adapter.llm_dim", 64), "adapter llm_dim 64 != firered_llm.llm.d_model 32"},
        {"no positions", with_u32("firered_llm.llm.max_positions", 0), "'firered_llm.llm.max_positions' is invalid: value must be greater than 0"},
        {"logits head of fewer rows", [](HostilePack& p) { p.reshape("llm.lm_head.weight", {32, 1000}); },
         "'llm.lm_head.weight' has invalid shape [32, 1000]: logits head must be ggml [d_model, vocab]"},
    };
    vestral::testing::expect_each_hostile_pack_refused(pack(), cases);
}

}  // namespace
}  // namespace vestral::models::firered_llm
