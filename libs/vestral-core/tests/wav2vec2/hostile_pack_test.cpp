// Hostile wav2vec2 CTC packs: the imported pack with one metadata entry contradicting its tensors
// is refused by the pack check with the entry's reason.
#include <cstdint>

#include "checkpoint_fixture.h"
#include "hostile_pack.h"

namespace vestral::models::wav2vec2_ctc {
namespace {

using vestral::testing::set_entry;
using vestral::testing::with_tokens_cut_to;

// Skips where the script that writes the checkpoint cannot run.
using Wav2Vec2HostilePack = test::Wav2Vec2Checkpoint;

TEST_F(Wav2Vec2HostilePack, EachContradictingEntryIsRefusedWithItsReason) {
    vestral::testing::expect_each_refused(test::imported_pack("a"), {
        {"heads not making the width", set_entry("wav2vec2.n_heads", std::uint32_t{3}), "wav2vec2.head_dim"},
        {"no layer", set_entry("wav2vec2.n_layers", std::uint32_t{0}), "wav2vec2.n_layers"},
        {"huge layer count", set_entry("wav2vec2.n_layers", std::uint64_t{1} << 40), "wav2vec2.n_layers"},
        {"groups not dividing the width", set_entry("wav2vec2.num_conv_pos_embedding_groups", std::uint32_t{7}), "not divisible by groups 7"},
        {"a blank past the vocabulary", set_entry("ctc.blank_token_id", std::uint32_t{0xFFFF'FFF0}), "out of range"},
        {"a vocabulary the head does not have", set_entry("wav2vec2.vocab_size", std::uint32_t{0xFFFF'FFF1}), "ctc.head"},
        {"token list shorter than the vocabulary", with_tokens_cut_to(2), "'tokenizer.ggml.tokens' has 2 tokens, fewer than 'wav2vec2.vocab_size'"},
    });
}

}  // namespace
}  // namespace vestral::models::wav2vec2_ctc
