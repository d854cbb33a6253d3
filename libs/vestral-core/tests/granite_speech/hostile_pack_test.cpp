// Hostile packs: each copy of the seeded pack with one key or tensor at odds with the rest is
// refused when it is verified or its first request builds the runtime, with its text, and reads
// nothing out of bounds (the sanitized build runs these).
#include <gtest/gtest.h>

#include "checkpoint_folder.h"
#include "checkpoint_pack.h"
#include "hostile_pack.h"
#include "models/granite_speech/import/checkpoint_import.h"

namespace vestral::models::granite_speech {
namespace {

using vestral::testing::HostileCase;
using vestral::testing::HostilePack;
using vestral::testing::with_text;
using vestral::testing::with_tokens_cut_to;
using vestral::testing::with_vocabulary_cut_to;

// Holds no opened pack: the test hands the path of a good pack to the helper, and the cases
// describe how their copies differ from it.
class GraniteSpeechHostilePack : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::checkpoint().ready) GTEST_SKIP() << "torch is not installed";
    }
    // Static so that the imported pack and its folder stay in place for the whole program. The
    // name "chain" is the key under which the import is kept; the callback receives the output
    // path and does the import.
    static std::filesystem::path pack() {
        static testing::ImportedPacks made;
        return made.get("chain", [](const auto& out) {
            return convert_local_granite_speech_source_to_runtime_pack(testing::local_import_request("tiny-granite-chain", test::checkpoint().path / "chain", out));
        });
    }
};

// The expected texts matter as much as the refusals: they show which check caught the
// contradiction, so a case cannot pass because some unrelated check failed first.
TEST_F(GraniteSpeechHostilePack, EachContradictionIsRefusedAtLoadWithItsText) {
    // A case is a title, an edit and a text the refusal must contain. Values are set as text, as
    // the pack stores them. "-1" must fail to parse and not wrap to a huge count. A window of
    // 4294967296 must not be cut to 32 bits: it would become 0 and give another message, whereas
    // here it reaches the comparison with the two queries stored. The vocabulary case shrinks the
    // key and both tables together, so that shapes agree and the stop token 100257 is what no
    // longer fits; the next case shortens the token list alone.
    const std::vector<HostileCase> cases = {
        {"decoder heads other than the projections", with_text("granite_speech.decoder.num_attention_heads", "3"),
         "'language_model.model.layers.0.self_attn.q_proj.weight' has shape [8, 8]: expected the query projection from hidden to the q width"},
        {"no kv heads", with_text("granite_speech.decoder.num_key_value_heads", "0"), "'granite_speech.decoder.num_key_value_heads' is invalid: value must be greater than 0"},
        {"huge decoder layer count", with_text("granite_speech.decoder.num_hidden_layers", "1000000"),
         "'granite_speech.decoder.num_hidden_layers' declares 1000000 layers, more than the 115 tensors"},
        {"negative decoder layer count", with_text("granite_speech.decoder.num_hidden_layers", "-1"), "cannot parse '-1' as u64"},
        {"audio token past the vocabulary", with_text("granite_speech.audio_token_index", "200000"), "audio_token_index 200000 out of range for vocab_size 100353"},
        {"vocabulary and tables smaller than the stop token",
         with_vocabulary_cut_to("granite_speech.decoder.vocab_size", 1000, 8, {"language_model.lm_head.weight", "language_model.model.embed_tokens.weight"}, true),
         "vocab_size 1000 cannot represent the decode stop token id 100257"},
        {"token list shorter than the vocabulary", with_tokens_cut_to(1000), "packed tokenizer carries 1000 tokens, too few to represent the decode stop token id 100257"},
        {"encoder heads other than the projections", with_text("granite_speech.encoder.num_heads", "3"),
         "'encoder.layers.0.attn.to_q.weight' has shape [32, 32]: expected the query projection from hidden to the inner attention width"},
        {"no encoder context", with_text("granite_speech.encoder.context_size", "0"), "'granite_speech.encoder.context_size' is invalid: value must be greater than 0"},
        {"no window", with_text("granite_speech.window_size", "0"), "'granite_speech.window_size' is invalid: value must be greater than 0"},
        {"huge window", with_text("granite_speech.window_size", "4294967296"), "'projector.query' has shape [1, 2, 32]"},
        {"no downsampling", with_text("granite_speech.downsample_rate", "0"), "'granite_speech.downsample_rate' is invalid: value must be greater than 0"},
        {"relative positions fewer than the context", with_text("granite_speech.encoder.max_pos_emb", "1"), "max_pos_emb 1 must be >= context_size 4"},
        {"projector heads that do not divide", with_text("granite_speech.projector.num_attention_heads", "3"),
         "encoder_hidden_size 32 is not a multiple of num_attention_heads 3"},
        {"a rope base that is no number", with_text("granite_speech.decoder.rope_theta", "nan"), "value 'nan' must be a finite f32"},
        {"an infinite embedding multiplier", with_text("granite_speech.decoder.embedding_multiplier", "inf"), "value 'inf' must be a finite f32"},
        {"a negative norm epsilon", with_text("granite_speech.decoder.rms_norm_eps", "-1"), "ggml_rms_norm epsilon must be finite and positive"},
        {"queries of another count", [](HostilePack& p) { p.reshape("projector.query", {1, 3, 32}); }, "'projector.query' has shape [1, 3, 32]"},
        {"features of another width", with_text("granite_speech.encoder.input_dim", "80"), "'encoder.input_linear.weight' has shape [160, 32]"},
    };
    // The good pack is passed once and the edits are applied by the helper, so a new contradiction
    // needs just another entry in the table.
    vestral::testing::expect_each_hostile_pack_refused(pack(), cases);
}

}  // namespace
}  // namespace vestral::models::granite_speech
