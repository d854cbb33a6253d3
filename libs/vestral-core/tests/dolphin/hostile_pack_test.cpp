// Hostile Dolphin packs: the imported pack with one metadata entry contradicting its tensors or
// its vocabulary is refused by the pack check with the entry's reason.
#include <cstdint>

#include "checkpoint_fixture.h"
#include "hostile_pack.h"

namespace vestral::models::dolphin {
namespace {

using vestral::testing::set_entry;

// Skips where the script that writes the checkpoint cannot run.
using DolphinHostilePack = vestral::testing::ScriptFolderTest<test::made_folder>;

TEST_F(DolphinHostilePack, EachContradictingEntryIsRefusedWithItsReason) {
    vestral::testing::expect_each_refused(test::imported_pack(DolphinLanguageScheme::Multilingual), {
        {"heads not making the width", set_entry("dolphin.encoder.n_heads", std::uint32_t{3}), "dolphin.encoder.head_dim"},
        {"decoder heads not dividing the width", set_entry("dolphin.decoder.n_heads", std::uint32_t{3}), "n_heads 3 does not divide d_model"},
        {"a huge decoder head count", set_entry("dolphin.decoder.n_heads", std::uint64_t{1} << 40), "dolphin.decoder.n_heads"},
        {"no decoder layer", set_entry("dolphin.decoder.n_layers", std::uint32_t{0}), "dolphin.decoder.n_layers"},
        {"huge encoder layer count", set_entry("dolphin.encoder.n_layers", std::uint64_t{1} << 40), "dolphin.encoder.n_layers"},
        {"an even kernel", set_entry("dolphin.encoder.cgmlp_kernel", std::uint32_t{4}), "dolphin.encoder.cgmlp_kernel"},
        {"a start id past the vocabulary", set_entry("dolphin.sos_token_id", std::uint32_t{0xFFFF'FFF0}), "dolphin.sos_token_id"},
        {"fewer tokens than the vocabulary", set_entry("tokenizer.ggml.tokens", std::vector<std::string>{"a", "b"}), "tokenizer.ggml.tokens"},
    });
}

}  // namespace
}  // namespace vestral::models::dolphin
