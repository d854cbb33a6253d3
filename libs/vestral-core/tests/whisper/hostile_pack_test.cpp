// Hostile Whisper packs: the trained pack with one metadata entry contradicting its tensors or its
// tokenizer is refused by the pack check with the entry's reason.
#include <cstdint>

#include "compute_fixture.h"
#include "hostile_pack.h"

namespace vestral::models::whisper {
namespace {

using vestral::testing::set_entry;

TEST(WhisperHostilePack, EachContradictingEntryIsRefusedWithItsReason) {
    vestral::testing::expect_each_refused(testing::tiny_pack_path(), {
        {"heads not dividing the width", set_entry("whisper.encoder.attention.head_count", std::uint32_t{7}), "must be divisible by whisper.encoder.attention.head_count 7"},
        {"no encoder layer", set_entry("whisper.encoder.block_count", std::uint32_t{0}), "whisper.encoder.block_count"},
        {"huge decoder layer count", set_entry("whisper.decoder.block_count", std::uint64_t{1} << 40), "whisper.decoder.block_count"},
        {"no mel bin", set_entry("whisper.encoder.mels_count", std::uint32_t{0}), "whisper.encoder.mels_count"},
        {"a vocabulary below its special ids", set_entry("whisper.vocab_size", std::uint32_t{100}), "decoder.token_embedding.weight"},
        {"a start id past the vocabulary", set_entry("tokenizer.ggml.sot_token_id", std::uint32_t{0xFFFF'FFF0}), "out of range"},
        {"a special id past the vocabulary", set_entry("tokenizer.ggml.special_token_ids", std::vector<std::uint32_t>{0xFFFF'FFF0}), "out of range"},
    });
}

}  // namespace
}  // namespace vestral::models::whisper
