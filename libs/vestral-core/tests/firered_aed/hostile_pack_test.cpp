// Hostile packs: each copy of the seeded pack with one key or tensor at odds with the rest is
// refused when it is verified or its first request builds the runtime, with its text, and reads
// nothing out of bounds (the sanitized build runs these).
#include <gtest/gtest.h>

#include "aed_fixture.h"
#include "hostile_pack.h"

namespace vestral::models::firered_aed {
namespace {

using vestral::testing::HostileCase;
using vestral::testing::HostilePack;
using vestral::testing::with_tokens_cut_to;
using vestral::testing::with_u32;
using vestral::testing::with_vocabulary_cut_to;

using FireRedAedHostilePack = test::AedCheckpoint;

// A case gives a label, an edit to a copy of the pack and the text expected from the refusal. Most
// edits touch one side of an agreement and leave the other to contradict it: 3 heads of width 8
// make 24, which is not the model width of 32.
TEST_F(FireRedAedHostilePack, EachContradictionIsRefusedAtLoadWithItsText) {
    // The numbers in these texts come from the seeded pack, so a change to that folder moves them.
    // The 131 tensors are the sum import_test.cpp counts, and 31 is its vocabulary size. An id
    // equal to the vocabulary size is already out of range, as id 2 is for a vocabulary of 2.
    const std::vector<HostileCase> cases = {
        {"encoder heads that do not divide", with_u32("firered.encoder.n_heads", 3), "'firered.encoder.head_dim' is invalid: n_heads 3 * head_dim 8 != d_model 32"},
        {"no encoder layers", with_u32("firered.encoder.n_layers", 0), "'firered.encoder.n_layers' is invalid: value must be greater than 0"},
        {"huge decoder layer count", with_u32("firered.decoder.n_layers", 0xFFFFFFFF), "'firered.decoder.n_layers' declares 4294967295 layers, more than the 131 tensors"},
        {"negative model width", [](HostilePack& p) { gguf_set_val_i32(p.meta(), "firered.encoder.d_model", -32); }, "missing required metadata key 'firered.encoder.d_model'"},
        {"vocabulary and tables smaller than the special ids",
         with_vocabulary_cut_to("firered.vocab_size", 2, 32, {"dec.tok_emb.weight", "dec.out_proj.weight"}), "'firered.pad_token_id' is invalid: token id 2 out of range for vocab_size 2"},
        {"end id past the vocabulary", with_u32("firered.eos_token_id", 100), "'firered.eos_token_id' is invalid: token id 100 out of range for vocab_size 31"},
        {"start id past the vocabulary", with_u32("firered.sos_token_id", 0xFFFFFFFF), "'firered.sos_token_id' is invalid: token id 4294967295 out of range for vocab_size 31"},
        {"token list shorter than the vocabulary", with_tokens_cut_to(20), "tokenizer vocab carries 20 tokens but firered.vocab_size=31"},
        {"no frame shift", with_u32("firered.audio.frame_shift_ms", 0), "'firered.audio.frame_shift_ms' is invalid: pack declares 0"},
        {"no FFT", with_u32("firered.audio.n_fft", 0), "'firered.audio.n_fft' is invalid: pack declares 0"},
        {"even convolution kernel", with_u32("firered.encoder.conv_kernel", 4), "'firered.encoder.conv_kernel' is invalid: conv kernel 4 must be odd"},
        {"positions fewer than the audio's frames",
         [](HostilePack& p) {
             // The key and the table shrink together, so they still agree and the refusal comes
             // from the audio's length. A table for n frames has 2n - 1 rows: 9 rows serve 5
             // frames, while 25 frames would need 49.
             gguf_set_val_u32(p.meta(), "firered.encoder.pe_len", 9);
             p.reshape("enc.pos_enc.pe", {32, 9});
         },
         "encoder frame count 25 exceeds this pack's positional-encoding capacity of 5 frames"},
        {"decoder positions too few for a decode",
         [](HostilePack& p) {
             // Here too the key and the table change together. The start token takes the only
             // position, so no row is left for a generated token, and the refusal comes from the
             // cache plan and not from a shape check.
             gguf_set_val_u32(p.meta(), "firered.decoder.pe_len", 1);
             p.reshape("dec.pos_enc.pe", {32, 1});
         },
         "encoder-decoder plan has an empty SelfAttentionKv axis"},
        {"normalisation of another width", [](HostilePack& p) { p.reshape("frontend.cmvn.neg_mean", {40}); },
         "'frontend.cmvn.neg_mean' has shape [40]: CMVN neg-mean must span the feature dim"},
        {"embedding of fewer rows than the vocabulary", [](HostilePack& p) { p.reshape("dec.tok_emb.weight", {32, 20}); },
         "'dec.tok_emb.weight' has shape [32, 20]: token embedding table must be d_model x vocab_size"},
    };
    vestral::testing::expect_each_hostile_pack_refused(test::imported_pack(), cases);
}

}  // namespace
}  // namespace vestral::models::firered_aed
