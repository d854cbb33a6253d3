// Hostile packs: each copy of the seeded pack with one key or tensor at odds with the rest is
// refused by the pack contract or the runtime build, with its text, and reads nothing out of
// bounds (the sanitized build runs these).
#include <gtest/gtest.h>

#include "hostile_pack.h"
#include "models/mimo_asr/executor/prepared_runtime.h"
#include "models/mimo_asr/import/pack_metadata.h"
#include "pack_fixture.h"
#include "packs/gguf_c_parser_sandbox.h"

namespace vestral::models::mimo_asr::test {
namespace {

using vestral::testing::HostileCase;
using vestral::testing::HostilePack;
using vestral::testing::with_u32;

// Gives the text of the first refusal, or nullopt when the pack passes everything. The contract
// check runs before any quote or build, so a case it catches is never handed to the runtime code.
std::optional<std::string> loaded(const std::filesystem::path& path) {
    auto source = ggml_runtime::open_runtime_source(path);
    if (!source) return "unopened";
    if (auto refused = check_mimo_asr_runtime_contract(*source, prove_mimo_tokenizer)) return refused;
    // Both residencies are tried, host first, because the quote and the build take the flag and a
    // contradiction may matter to just one of them. The quote comes before the build each time, so
    // a build is reached only with a pack whose sizes could be quoted.
    for (const bool device : {false, true}) {
        if (auto quote = quote_mimo_prepared_runtime(*source, device); !quote) return quote.error().to_string();
        if (auto built = build_mimo_prepared_runtime(*source, device); !built) return built.error().to_string();
    }
    // Reaching this point means that the contract, both quotes and both builds accepted the pack,
    // which for a hostile case is a failure.
    return std::nullopt;
}

using MimoHostilePack = MimoPack;

TEST_F(MimoHostilePack, EachContradictionIsRefusedAtLoadWithItsText) {
    testing::TempDir dir;
    // Each case starts from this one pack, so what a case changes is the sole difference from the
    // tiny model.
    const auto valid = write_pack(dir.path() / "valid.gguf", tiny_metadata(), tiny_tensors());
    // The last field is a fragment of the refusal, mostly the key or tensor at fault. A case that
    // is stopped by some other check therefore does not pass unless that text also holds the
    // fragment.
    const std::vector<HostileCase> cases = {
        {"no backbone layers", with_u32("mimo.llm.block_count", 0), "mimo.llm.block_count"},
        {"huge backbone layer count", with_u32("mimo.llm.block_count", 0xFFFFFFFF), "mimo.llm.block_count"},
        {"negative layer count", [](HostilePack& p) { gguf_set_val_i32(p.meta(), "mimo.llm.block_count", -1); }, "mimo.llm.block_count"},
        {"layer count as negative text", [](HostilePack& p) { gguf_set_val_str(p.meta(), "mimo.llm.block_count", "-1"); }, "mimo.llm.block_count"},
        {"layer count past 64 bits", [](HostilePack& p) { gguf_set_val_str(p.meta(), "mimo.llm.block_count", "18446744073709551616"); },
         "mimo.llm.block_count"},
        {"input-local heads that do not divide", with_u32("mimo.inlocal.attention.head_count", 3), "mimo.inlocal"},
        {"audio-tokenizer heads that do not divide", with_u32("mimo.tok.attention.head_count", 5), "mimo.tok"},
        {"no audio channels", with_u32("mimo.audio.channels", 0), "mimo.audio.channels"},
        {"no group", with_u32("mimo.audio.group_size", 0), "mimo.audio.group_size"},
        {"huge group", with_u32("mimo.audio.group_size", 0x80000000), "mimo.audio.group_size"},
        {"no hop", with_u32("mimo.mel.hop_length", 0), "mimo.mel.hop_length"},
        {"no kernel", with_u32("mimo.tok.conv.kernel_size", 0), "mimo.tok.conv.kernel_size"},
        {"no stride", with_u32("mimo.tok.conv2.stride", 0), "mimo.tok.conv2.stride"},
        {"huge codebooks", [](HostilePack& p) {
             // Each size fits in 32 bits, but the two add up to 2^32, which would wrap to 0 in a
             // 32-bit sum. There are still two entries, matching the packed quantizer count, so
             // only the sizes are at odds.
             const std::uint32_t sizes[] = {0x80000000u, 0x80000000u};
             gguf_set_arr_data(p.meta(), "mimo.tok.rvq.codebook_sizes", GGUF_TYPE_UINT32, sizes, 2);
         }, "codebook"},
        {"vocabulary smaller than the special ids", with_u32("mimo.llm.vocab_size", 200), "mimo"},
        {"special id past the token list", with_u32("mimo.special.im_end_id", 100000), "out of range"},
        {"token list shorter than the special ids", [](HostilePack& p) {
             // Just the list shrinks here; the vocab_size key and the tables keep their size. The
             // special ids run from 257 to 264, so a list of 200 tokens holds none of them.
             auto tokens = p.strings("tokenizer.ggml.tokens");
             tokens.resize(200);
             p.set_strings("tokenizer.ggml.tokens", tokens);
         }, "mimo"},
        {"vocabulary, tokens and tables smaller than the special ids", [](HostilePack& p) {
             // Key, list and both tables now agree on 200 rows, so comparing them with one another
             // finds nothing wrong. Only the special ids, from 257 up, still point past the end.
             // The 32 is the unchanged embedding length.
             gguf_set_val_u32(p.meta(), "mimo.llm.vocab_size", 200);
             auto tokens = p.strings("tokenizer.ggml.tokens");
             tokens.resize(200);
             p.set_strings("tokenizer.ggml.tokens", tokens);
             p.reshape("token_embd.weight", {32, 200});
             p.reshape("output.weight", {32, 200});
         }, "out of range"},
        {"embedding of fewer rows than the vocabulary", [](HostilePack& p) { p.reshape("token_embd.weight", {32, 100}); }, "token_embd.weight"},
        {"logits head of fewer rows than the vocabulary", [](HostilePack& p) { p.reshape("output.weight", {32, 100}); }, "output.weight"},
        {"codebook of fewer rows", [](HostilePack& p) { p.reshape("audiotok.quant.0.codebook", {32, 3}); }, "audiotok.quant.0.codebook"},
        {"speech table of fewer rows", [](HostilePack& p) { p.reshape("speech_embd.1.weight", {16, 2}); }, "speech_embd.1.weight"},
        {"mel filters in half precision", [](HostilePack& p) { p.retype("audiotok.mel_filters", GGML_TYPE_F16); }, "audiotok.mel_filters"},
        {"mel window in half precision", [](HostilePack& p) { p.retype("audiotok.mel_window", GGML_TYPE_F16); }, "audiotok.mel_window"},
        {"missing mel window", [](HostilePack& p) { p.drop("audiotok.mel_window"); }, "audiotok.mel_window"},
    };
    // The verdict comes from loaded, so each case goes through the contract and, if that accepts
    // it, the quotes and builds.
    vestral::testing::expect_each_hostile_pack_refused(valid, cases, loaded);
}

}  // namespace
}  // namespace vestral::models::mimo_asr::test
