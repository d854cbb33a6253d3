// Hostile Zipformer packs: the imported pack with one metadata entry contradicting its tensors is
// refused by the pack check with the entry's reason.
#include <cstdint>
#include <string>

#include "checkpoint_fixture.h"
#include "hostile_pack.h"

namespace vestral::models::xasr_zipformer {
namespace {

using vestral::testing::HostilePack;
using vestral::testing::set_entry;
using vestral::testing::with_tokens_cut_to;

// Skips where the script that writes the checkpoint cannot run.
using ZipformerHostilePack = test::TorchFolder;

TEST_F(ZipformerHostilePack, EachContradictingEntryIsRefusedWithItsReason) {
    vestral::testing::expect_each_refused(test::imported_pack("f32"), {
        {"no feature column", set_entry("xasr.feature_dim", std::uint32_t{0}), "xasr.feature_dim"},
        {"no chunk row", set_entry("xasr.decode_chunk_len", std::uint32_t{0}), "xasr.decode_chunk_len"},
        {"huge chunk", set_entry("xasr.decode_chunk_len", std::uint32_t{0xFFFF'FFFF}), "xasr.decode_chunk_len"},
        {"a blank past the vocabulary", set_entry("xasr.blank_id", std::uint32_t{0xFFFF'FFF0}), "xasr.blank_id"},
        {"no vocabulary", set_entry("xasr.vocab_size", std::uint32_t{0}), "xasr.vocab_size"},
        {"token list shorter than the vocabulary", with_tokens_cut_to(2), "'tokenizer.ggml.tokens' has 2 tokens, fewer than 'xasr.vocab_size'"},
        {"rows wider than the front end's", set_entry("xasr.feature_dim", std::uint32_t{81}), "'xasr.feature_dim' is 81"},
        {"a first stack at half rate",
         [](HostilePack& p) {
             std::string factors = gguf_get_val_str(p.meta(), gguf_find_key(p.meta(), "xasr.downsampling_factors"));
             const auto comma = factors.find(',');
             factors = "2" + (comma == std::string::npos ? "" : factors.substr(comma));
             gguf_set_val_str(p.meta(), "xasr.downsampling_factors", factors.c_str());
         },
         "'xasr.downsampling_factors' entry 0 is 2"},
    });
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
