// Hostile Moonshine packs: the imported pack with one metadata entry contradicting its tensors is
// refused by the pack check with the entry's reason.
#include <cstdint>

#include "checkpoint_fixture.h"
#include "hostile_pack.h"

namespace vestral::models::moonshine {
namespace {

using vestral::testing::set_entry;

// Skips where the script that writes the checkpoint cannot run.
using MoonshineHostilePack = vestral::testing::ScriptFolderTest<test::made_folder>;

TEST_F(MoonshineHostilePack, EachContradictingEntryIsRefusedWithItsReason) {
    vestral::testing::expect_each_refused(test::imported_pack("f32"), {
        {"heads not making the width", set_entry("moonshine.n_heads", std::uint32_t{3}), "moonshine.d_model"},
        {"no encoder layer", set_entry("moonshine.encoder.n_layers", std::uint32_t{0}), "moonshine.encoder.n_layers"},
        {"huge decoder layer count", set_entry("moonshine.decoder.n_layers", std::uint64_t{1} << 40), "moonshine.decoder.n_layers"},
        {"an odd rotary width", set_entry("moonshine.rotary_dim", std::uint32_t{3}), "moonshine.rotary_dim"},
        {"an end id past the vocabulary", set_entry("moonshine.decoder.eos_token_id", std::uint32_t{0xFFFF'FFF0}), "out of range"},
        {"a vocabulary the tensors do not have", set_entry("moonshine.vocab_size", std::uint32_t{7}), "moonshine"},
    });
}

}  // namespace
}  // namespace vestral::models::moonshine
