// Hostile packs: each copy of the seeded pack with one key or tensor at odds with the rest is
// refused when it is verified or its first request builds the runtime, with its text, and reads
// nothing out of bounds (the sanitized build runs these).
#include <gtest/gtest.h>

#include "checkpoint_fixture.h"
#include "hostile_pack.h"

namespace vestral::models::funasr_nano {
namespace {

using vestral::testing::HostileCase;
using vestral::testing::HostilePack;
using vestral::testing::with_tokens_cut_to;
using vestral::testing::with_u32;
using vestral::testing::with_vocabulary_cut_to;

using FunasrNanoHostilePack = test::FunasrNanoCheckpoint;

// Most rows overwrite one key and leave the rest of the pack alone, so the seeded values show up
// in the texts: with d_model 16 and head_dim 8, three heads give 24. Values that are plausible
// alone must be caught against something else, as feature_dim 80 is by a norm tensor of 560.
TEST_F(FunasrNanoHostilePack, EachContradictionIsRefusedAtLoadWithItsText) {
    // Some values are chosen to reach one particular rule. The huge kernel 2147483647 is odd, so
    // the ceiling refuses it and not parity. The cut vocabulary shrinks both tables to 200 rows
    // with it, so their shapes agree and the special id 258 is the fault left to find. The signed
    // layer count has the right name but the wrong type, and is reported as missing.
    const std::vector<HostileCase> cases = {
        {"encoder heads that do not divide", with_u32("funasr.enc.n_heads", 3), "'funasr.enc.head_dim' is invalid: n_heads 3 * head_dim 8 != d_model 16"},
        {"no encoder layers", with_u32("funasr.enc.n_layers", 0), "'funasr.enc.n_layers' is invalid: value must be greater than 0"},
        {"huge time-prediction blocks", with_u32("funasr.enc.tp_blocks", 0xFFFFFFFF), "'funasr.enc.tp_blocks' declares 4294967295 layers, more than the 88 tensors"},
        {"no memory kernel", with_u32("funasr.enc.fsmn_kernel", 0), "'funasr.enc.fsmn_kernel' is invalid: value must be greater than 0"},
        {"huge memory kernel", with_u32("funasr.enc.fsmn_kernel", 0x7FFFFFFF), "value 2147483647 exceeds the architecture ceiling 4096"},
        {"features of another width", with_u32("funasr.enc.feature_dim", 80),
         "'enc.blk.0.attn.norm.weight' has shape [560]: pre-attention LayerNorm gamma must span the block input width"},
        {"adaptor heads that do not divide", with_u32("funasr.adp.n_heads", 3), "'funasr.adp.n_heads' is invalid: llm_dim 32 is not a multiple of n_heads 3"},
        {"heads not a multiple of the kv heads", with_u32("funasr.llm.n_kv_heads", 3), "'funasr.llm.n_kv_heads' is invalid: n_heads 4 is not a multiple of n_kv_heads 3"},
        {"vocabulary and tables smaller than the special ids",
         with_vocabulary_cut_to("funasr.llm.vocab_size", 200, 32, {"token_embd.weight", "output.weight"}),
         "'funasr.llm.chatml_im_start_token_id' is invalid: token id 258 out of range for vocab_size 200"},
        {"turn end past the vocabulary", with_u32("funasr.llm.chatml_im_end_token_id", 0xFFFFFFFF),
         "'funasr.llm.chatml_im_end_token_id' is invalid: token id 4294967295 out of range for vocab_size 300"},
        {"token list shorter than the vocabulary", with_tokens_cut_to(200), "'tokenizer.ggml.tokens' has 200 tokens, fewer than 'funasr.llm.vocab_size'=300"},
        {"no positions", with_u32("funasr.llm.max_positions", 0), "'funasr.llm.max_positions' is invalid: value must be greater than 0"},
        {"negative layer count", [](HostilePack& p) { gguf_set_val_i32(p.meta(), "funasr.llm.n_layers", -2); }, "missing required metadata key 'funasr.llm.n_layers'"},
    };
    // A case's change is a callable on a HostilePack, so a row can alter keys, tensors or the
    // token list, and a new contradiction needs only a new row.
    vestral::testing::expect_each_hostile_pack_refused(test::imported_pack(), cases);
}

}  // namespace
}  // namespace vestral::models::funasr_nano
