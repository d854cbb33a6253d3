// Hostile packs: each copy of the seeded pack with one key or tensor at odds with the rest is
// refused when it is verified or its first request builds the runtime, with its text, and reads
// nothing out of bounds (the sanitized build runs these).
#include <gtest/gtest.h>

#include "checkpoint_fixture.h"
#include "hostile_pack.h"

namespace vestral::models::moss_td {
namespace {

using vestral::testing::HostileCase;
using vestral::testing::HostilePack;
using vestral::testing::with_tokens_cut_to;
using vestral::testing::with_u32;
using vestral::testing::with_vocabulary_cut_to;

// A skip raised in SetUp keeps the test body from running, so the imported pack is not asked for
// on a machine where torch is missing, and the test counts as skipped, not failed.
class MossTdHostilePack : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::torch_available()) GTEST_SKIP() << "torch is not installed";
    }
};

TEST_F(MossTdHostilePack, EachContradictionIsRefusedAtLoadWithItsText) {
    // Each row holds a label, an edit of the pack and the refusal text. An edit breaks one
    // relation: 32 % 3 leaves 2, and 96 differs from 32 * 4 = 128. 0xFFFFFFFF is the largest
    // 32-bit value, so a count or id that is looped over or used as an index unchecked would run
    // far past the tensors. The cut to 200 shrinks the key and its table together, which leaves id
    // 259 as the contradiction. The reshape rows change a tensor and leave the keys alone.
    const std::vector<HostileCase> cases = {
        {"encoder heads that do not divide", with_u32("moss_td.encoder.n_heads", 3), "'moss_td.encoder.n_heads' is invalid: d_model 32 is not a multiple of n_heads 3"},
        {"huge encoder layer count", with_u32("moss_td.encoder.n_layers", 0xFFFFFFFF), "'moss_td.encoder.n_layers' declares 4294967295 layers, more than the 67 tensors"},
        {"adaptor input other than the merged rows", with_u32("moss_td.adaptor.input_dim", 96),
         "moss_td.adaptor.input_dim=96 must equal moss_td.encoder.d_model=32 * moss_td.adaptor.merge_size=4 (128)"},
        {"heads not a multiple of the kv heads", with_u32("moss_td.llm.n_heads", 3), "'moss_td.llm.n_kv_heads' is invalid: n_heads 3 is not a multiple of n_kv_heads 2"},
        {"audio pad id past the vocabulary", with_u32("moss_td.llm.audio_pad_token_id", 0xFFFFFFFF),
         "'moss_td.llm.audio_pad_token_id' is invalid: token id 4294967295 out of range for vocab_size 264"},
        {"vocabulary and tables smaller than the special ids", with_vocabulary_cut_to("moss_td.llm.vocab_size", 200, 32, {"moss.llm.tok_embd.weight"}),
         "'moss_td.llm.audio_start_token_id' is invalid: token id 259 out of range for vocab_size 200"},
        {"token list shorter than the vocabulary", with_tokens_cut_to(200), "'tokenizer.ggml.tokens' has 200 tokens, fewer than 'moss_td.llm.vocab_size'"},
        {"no positions", with_u32("moss_td.llm.max_positions", 0), "'moss_td.llm.max_positions' is invalid: value must be greater than 0"},
        {"positions fewer than the encoder's", [](HostilePack& p) { p.reshape("moss.enc.pos_embd.weight", {32, 10}); },
         "'moss.enc.pos_embd.weight' has invalid shape [32, 10]"},
        {"embedding of fewer rows", [](HostilePack& p) { p.reshape("moss.llm.tok_embd.weight", {32, 200}); },
         "'moss.llm.tok_embd.weight' has invalid shape [32, 200]: token embedding table must be ggml [d_model, vocab]"},
    };
    // The cases share one imported pack as their starting point, so a row must describe its whole
    // edit and cannot build on the row before it.
    vestral::testing::expect_each_hostile_pack_refused(test::imported_pack(), cases);
}

}  // namespace
}  // namespace vestral::models::moss_td
