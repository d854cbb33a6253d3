// Hostile Parakeet packs: the imported CTC and TDT packs with one metadata entry contradicting
// their tensors are refused by the pack check with the entry's reason.
#include <cstdint>

#include "checkpoint_folder.h"
#include "hostile_pack.h"
#include "models/parakeet/checkpoint_import.h"

namespace vestral::models::parakeet {
namespace {

using namespace test;
using vestral::testing::set_entry;
using vestral::testing::with_tokens_cut_to;
namespace fs = std::filesystem;

// The pack the importer makes of the seeded folder.
fs::path imported(const fs::path& dir, bool tdt) {
    // The weights of the TDT model lie in two reference files, encoder and decoder, and a folder
    // needs both; the CTC file is complete by itself.
    const Goldens goldens = tdt ? merged(encoder_goldens("encoder_tdt.bin"), encoder_goldens("tdt_decoder.bin")) : encoder_goldens("encoder_ctc.bin");
    write_folder(dir / "folder", goldens, tdt ? tdt_config() : ctc_config());
    pack_import::LocalSourceConverterRequest r;
    r.package_id = "parakeet-test";
    r.source_root = dir / "folder";
    r.output_path = dir / "valid.vstr";
    // Turning each result into a bool gives the two branches one type, whatever each converter
    // returns on success.
    const bool written = tdt ? bool(convert_local_parakeet_tdt_source_to_runtime_pack(r)) : bool(convert_local_parakeet_ctc_source_to_runtime_pack(r));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
    // a path.
    EXPECT_TRUE(written);
    return r.output_path;
}

TEST(ParakeetHostilePack, EachContradictingCtcEntryIsRefusedWithItsReason) {
    vestral::testing::TempDir dir;
    // Each case gives a name, an edit of one entry and a part of the reason. The entry blamed need
    // not be the one edited: three heads do not divide the width of 32, and it is the head size
    // that is refused. 0xFFFFFFF0 still fits 32 bits, so its type is right and only its value is
    // past the 33 tokens, while the layer count 2^40 no longer fits 32 bits at all.
    vestral::testing::expect_each_refused(imported(dir.path(), false), {
        {"heads not making the width", set_entry("parakeet.n_heads", std::uint32_t{3}), "parakeet.head_dim"},
        {"an even kernel", set_entry("parakeet.conv_kernel", std::uint32_t{8}), "parakeet.conv_kernel"},
        {"another subsampling", set_entry("parakeet.subsampling_factor", std::uint32_t{4}), "parakeet.subsampling_factor"},
        {"no layer", set_entry("parakeet.n_layers", std::uint32_t{0}), "parakeet.n_layers"},
        {"huge layer count", set_entry("parakeet.n_layers", std::uint64_t{1} << 40), "parakeet.n_layers"},
        {"no mel bin", set_entry("parakeet.n_mels", std::uint32_t{0}), "parakeet.n_mels"},
        {"a blank past the vocabulary", set_entry("ctc.blank_token_id", std::uint32_t{0xFFFF'FFF0}), "ctc.blank_token_id"},
        {"token list shorter than the vocabulary", with_tokens_cut_to(2), "'tokenizer.ggml.tokens' has 2 tokens, fewer than 'parakeet.vocab_size'"},
    });
}

TEST(ParakeetHostilePack, EachContradictingTdtEntryIsRefusedWithItsReason) {
    vestral::testing::TempDir dir;
    // The durations 1 to 5 are contiguous, so only their start is wrong. A count of 6 contradicts
    // the stored list, and the refusal names the list, not the count. Blank 0 is a valid token id,
    // but this model needs the blank in the last slot, 32 of 33.
    vestral::testing::expect_each_refused(imported(dir.path(), true), {
        {"a blank short of the last slot", set_entry("parakeet-tdt.blank_token_id", std::uint32_t{0}), "parakeet-tdt.blank_token_id"},
        {"one predictor layer", set_entry("parakeet-tdt.pred_layers", std::uint32_t{1}), "parakeet-tdt.pred_layers"},
        {"durations not counting from 0", set_entry("parakeet-tdt.durations", std::vector<std::uint32_t>{1, 2, 3, 4, 5}), "parakeet-tdt.durations"},
        {"more durations than listed", set_entry("parakeet-tdt.n_durations", std::uint32_t{6}), "parakeet-tdt.durations"},
        {"a huge vocabulary", set_entry("parakeet-tdt.vocab_size", std::uint32_t{0xFFFF'FFF0}), "parakeet-tdt.vocab_size"},
        {"token list shorter than the vocabulary", with_tokens_cut_to(2), "'tokenizer.ggml.tokens' has 2 tokens, fewer than 'parakeet-tdt.vocab_size'"},
    });
}

}  // namespace
}  // namespace vestral::models::parakeet
