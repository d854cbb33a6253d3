// Hostile Cohere Transcribe packs: the overfit pack with one metadata entry contradicting its
// tensors is refused by the pack check with the entry's reason.
#include <cstdint>

#include "hostile_pack.h"
#include "overfit_pack.h"

namespace vestral::models::cohere {
namespace {

using vestral::testing::set_entry;
using vestral::testing::with_tokens_cut_to;

// A row holds a label, one edit of the pack's metadata or token list, and text the refusal has to
// carry. Some edits contradict another metadata entry, as a window of 100,000 does the transform
// size. Others contradict the tensors, so their expected text names a tensor or the token list
// instead of the edited key.
TEST(CohereHostilePack, EachContradictingEntryIsRefusedWithItsReason) {
    // The types and sizes steer which check answers. 0xFFFFFFF0 still fits a u32, so the start id
    // gets past the width check and fails against the vocabulary.
    vestral::testing::expect_each_refused(testing::overfit_source().path(), {
        {"heads not making the width", set_entry("cohere_transcribe.encoder.n_heads", std::uint64_t{3}), "cohere_transcribe.encoder"},
        {"an even kernel", set_entry("cohere_transcribe.encoder.conv_kernel", std::uint64_t{8}), "depthwise conv kernel 8 must be odd"},
        {"no decoder layer", set_entry("cohere_transcribe.decoder.n_layers", std::uint64_t{0}), "cohere_transcribe.decoder.n_layers"},
        {"huge encoder layer count", set_entry("cohere_transcribe.encoder.n_layers", std::uint64_t{1} << 40), "cohere_transcribe.encoder.n_layers"},
        {"no mel bin", set_entry("cohere_transcribe.audio.n_mels", std::uint64_t{0}), "cohere_transcribe.audio.n_mels"},
        {"a window longer than the transform", set_entry("cohere_transcribe.audio.win_length", std::uint64_t{100'000}), "hop <= win <= fft"},
        {"a start id past the vocabulary", set_entry("cohere_transcribe.decoder.start_token_id", std::uint32_t{0xFFFF'FFF0}), "out of range"},
        {"a vocabulary the head does not have", set_entry("cohere_transcribe.vocab_size", std::uint64_t{1} << 33), "dec.emb.weight"},
        {"token list shorter than the vocabulary", with_tokens_cut_to(2), "'tokenizer.ggml.tokens' has 2 tokens, fewer than 'cohere_transcribe.vocab_size'"},
    });
}

}  // namespace
}  // namespace vestral::models::cohere
