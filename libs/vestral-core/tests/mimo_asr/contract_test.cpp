// The pack contract: one key or tensor changed per row and the exact wrapped text it reports; the
// quantiser's ties, zero residual and truncation; the prompt and the transcript clean-up.
#include <gtest/gtest.h>

#include <functional>

#include "models/mimo_asr/encoder/rvq.h"
#include "models/mimo_asr/import/pack_metadata.h"
#include "models/mimo_asr/tokenizer/tokenizer.h"
#include "pack_fixture.h"
#include "packs/gguf_c_parser_sandbox.h"

namespace vestral::models::mimo_asr::test {
namespace {

// Starts with a space because it is appended straight after a message. The metadata and tokenizer
// rows carry it; the tensor rows do not.
constexpr const char* kHint = " (this pack was likely produced by an outdated or incompatible conversion pipeline; re-convert or re-pull the model pack)";

// Writes the edited pack to disk and opens it again, so the contract reads real file contents
// rather than the maps. An empty optional means that the pack was accepted. The directory is
// declared first and therefore outlives the opened source.
std::optional<std::string> contract_of(const PackMetadataMap& metadata, const PackTensors& tensors) {
    testing::TempDir dir;
    const auto path = write_pack(dir.path() / "pack.gguf", metadata, tensors);
    auto source = ggml_runtime::open_runtime_source(path);
    EXPECT_TRUE(source);
    return check_mimo_asr_runtime_contract(*source, prove_mimo_tokenizer);
}

struct ContractCase {
    const char* name;
    // Changes the row's own copy of the metadata and tensors, in place.
    std::function<void(PackMetadataMap&, PackTensors&)> edit;
    // The whole expected message, or an empty string for a pack that must be accepted.
    std::string text;
};

using MimoContract = MimoPack;

TEST_F(MimoContract, EachBrokenKeyOrTensorReportsItsText) {
    // The returned closure copies key and value, because the parameters are gone by the time the
    // loop calls it. Assigning through m[key] replaces the entry or adds it.
    auto meta = [](std::string key, PackMetadataValue v) { return [=](PackMetadataMap& m, PackTensors&) { m[key] = v; }; };
    auto erase = [](std::string key) { return [=](PackMetadataMap& m, PackTensors&) { m.erase(key); }; };
    auto wrapped = [](std::string text) { return "mimo-asr runtime metadata contract validation failed: " + text + kHint; };
    // Some rows pin the order of checks as well as a text. The qk_norm edit is reported under the
    // qkv_bias key, since one check covers both flags. With window and hop both at 500, the window
    // is reported. With two tensors erased, only the input-local one is named. Others sit on a
    // limit: 513 is one past the ceiling of 512, id 265 is one past the last id of a 265-entry
    // vocabulary, and a codebook of 16 needs a speech vocabulary of 17.
    const ContractCase cases[] = {
        {"float stored as an integer reads as missing", meta("mimo.llm.rope.freq_base", {std::uint32_t{10000}}),
         wrapped("mimo-asr GGUF metadata is missing required key 'mimo.llm.rope.freq_base'")},
        {"decimal text with a plus sign is its number", meta("mimo.llm.block_count", {std::string("+2")}), ""},
        {"a ceiling", meta("mimo.llm.block_count", {std::uint32_t{513}}),
         wrapped("mimo-asr GGUF metadata key 'mimo.llm.block_count' is invalid: value 513 exceeds the architecture ceiling 512")},
        {"qk norm", meta("mimo.llm.attention.qk_norm", {true}),
         wrapped("mimo-asr GGUF metadata key 'mimo.llm.attention.qkv_bias' is invalid: mimo-asr backbone requires qkv_bias=true, qk_norm=false; got qkv_bias=true qk_norm=true")},
        {"kv heads", meta("mimo.llm.attention.head_count_kv", {std::uint32_t{3}}),
         wrapped("mimo-asr GGUF metadata key 'mimo.llm.attention.head_count_kv' is invalid: n_heads 4 is not a multiple of n_kv_heads 3")},
        {"causal input-local", meta("mimo.inlocal.full_attention", {false}),
         wrapped("mimo-asr GGUF metadata key 'mimo.inlocal.full_attention' is invalid: mimo-asr input-local transformer requires full (non-causal) attention")},
        {"skip layer 0", meta("mimo.tok.encoder.skip_layer_id", {std::uint32_t{0}}),
         wrapped("mimo-asr GGUF metadata key 'mimo.tok.encoder.skip_layer_id' is invalid: skip_layer_id 0 out of range for 2 layers")},
        {"codebook sizes of the wrong length", meta("mimo.tok.rvq.codebook_sizes", {std::vector<std::uint32_t>{16, 16, 16}}),
         wrapped("mimo-asr GGUF metadata key 'mimo.tok.rvq.codebook_sizes' is invalid: codebook_sizes has 3 entries, expected rvq_packed=2")},
        {"window longer than the FFT first", [](PackMetadataMap& m, PackTensors&) { m["mimo.mel.win_length"] = {std::uint32_t{500}}; m["mimo.mel.hop_length"] = {std::uint32_t{500}}; },
         wrapped("mimo-asr GGUF metadata key 'mimo.mel.win_length' is invalid: win_length 500 must be <= n_fft 400")},
        {"80 mel bands", meta("mimo.mel.n_mels", {std::uint32_t{80}}),
         wrapped("mimo-asr GGUF metadata key 'mimo.mel.n_mels' is invalid: n_mels 80 is unsupported: the audio-tokenizer conv1 input is fixed at 128 mel bands")},
        {"missing special id", erase("mimo.special.eostm_id"), wrapped("mimo-asr GGUF metadata is missing required key 'mimo.special.eostm_id'")},
        {"speech vocabulary", meta("mimo.speech.vocab_size", {std::vector<std::uint32_t>{16, 16}}),
         wrapped("mimo-asr GGUF metadata key 'mimo.speech.vocab_size' is invalid: expected codebook sizes + 1 [17, 17], got [16, 16]")},
        {"speech vocabulary that fits", meta("mimo.speech.vocab_size", {std::vector<std::uint32_t>{17, 17}}), ""},
        {"missing backbone bias", [](PackMetadataMap&, PackTensors& t) { t.erase("blk.1.attn_q.bias"); },
         "runtime tensor contract validation failed: mimo-asr pack is missing required tensor 'blk.1.attn_q.bias'"},
        {"norm stored as a matrix", [](PackMetadataMap&, PackTensors& t) { t["inlocal.norm.weight"].dims = {8, 2}; },
         "runtime tensor contract validation failed: mimo-asr tensor 'inlocal.norm.weight' has invalid shape [8, 2]: expected input-local final norm vector"},
        {"only the first of two missing", [](PackMetadataMap&, PackTensors& t) { t.erase("inlocal.blk.0.attn_norm.weight"); t.erase("audiotok.conv1.weight"); },
         "runtime tensor contract validation failed: mimo-asr pack is missing required tensor 'inlocal.blk.0.attn_norm.weight'"},
        {"tokenizer model", meta("tokenizer.ggml.model", {std::string("gpt-2")}),
         "mimo-asr tokenizer runtime metadata contract validation failed: Native ASR model pack is unsupported: mimo-asr GGUF tokenizer key 'tokenizer.ggml.model' must be "
         "'gpt2', got 'gpt-2'." + std::string(kHint)},
        {"tokenizer model in capitals", meta("tokenizer.ggml.model", {std::string("GPT2")}), ""},
        {"special id past the vocabulary", meta("mimo.special.eot_id", {std::uint32_t{265}}),
         "mimo-asr tokenizer runtime metadata contract validation failed: Native ASR model pack is unsupported: mimo-asr tokenizer token id 265 is out of range for vocab "
         "size 265." + std::string(kHint)},
    };
    for (const ContractCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so one row's edit cannot reach the next.
        PackMetadataMap metadata = tiny_metadata();
        PackTensors tensors = tiny_tensors();
        c.edit(metadata, tensors);
        // An accepted pack gives no text, which value_or turns into the empty string that the
        // accepting rows expect. The comparison is exact, so any change of wording in a message
        // fails its row.
        EXPECT_EQ(contract_of(metadata, tensors).value_or(""), c.text);
    }
}

TEST(MimoRvq, TiesPickTheLowerRowAZeroResidualTheSmallestNormAndTruncationKeepsChannels) {
    // Rows 1 and 2 both equal the residual (1, 0); the second codebook then sees a zero residual,
    // for which its smallest rows tie.
    const MimoHostRvqTables tables{{{0, 5, 1, 0, 1, 0}, {2, 0, 0.5f, 0, 0.5f, 0}}, {3, 3}, 2};
    // Two frames of width 2, both (1, 0). In the first codebook the squared distances are 26, 0
    // and 0, so row 1 wins over row 2. The residual is then (0, 0), and the second codebook gives
    // 4, 0.25 and 0.25, so row 1 wins again.
    const std::vector<float> hidden{1, 0, 1, 0};
    auto codes = encode_mimo_rvq(tables, hidden, 2);
    ASSERT_TRUE(codes);
    EXPECT_EQ(codes->values, (std::vector<std::int32_t>{1, 1, 1, 1}));
    // Two frames of width 2 need 4 values, so 3 must be refused.
    auto wrong = encode_mimo_rvq(tables, std::vector<float>(3), 2);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "mimo-asr RVQ encoder hidden rows shape is invalid: frame_count=2 d_model=2 values_len=3");
    // Three frames in two channels, stored channel by channel: 0, 1, 2 and then 3, 4, 5. Cutting
    // to two frames must drop the last value of each channel, leaving 0, 1, 3, 4; cutting the flat
    // list at its end would leave 0, 1, 2, 3.
    MimoRvqCodes truncated{{0, 1, 2, 3, 4, 5}, 3, 2};
    ASSERT_TRUE(truncate_mimo_rvq_frames(truncated, 2));
    EXPECT_EQ(truncated.values, (std::vector<std::int32_t>{0, 1, 3, 4}));
    // Zero frames is a valid length: the values go, but the channel count stays 2.
    ASSERT_TRUE(truncate_mimo_rvq_frames(truncated, 0));
    EXPECT_TRUE(truncated.values.empty());
    EXPECT_EQ(truncated.channels, 2u);
    // Truncation cannot grow the codes again: with no values left, asking for one frame fails, and
    // the text reports that count against values_len=0.
    EXPECT_EQ(truncate_mimo_rvq_frames(truncated, 1).error().to_string(), "mimo-asr RVQ code tensor layout is invalid: frame_count=1 channels=2 values_len=0");
}

TEST(MimoText, TagsAreRemovedAndTheEdgesTrimmed) {
    // The space after the tag becomes a leading space once the tag is gone, so trimming has to
    // follow the removal.
    EXPECT_EQ(clean_mimo_transcript_text("<chinese> 你好 "), "你好");
    EXPECT_EQ(clean_mimo_transcript_text(" <english> Good morning. "), "Good morning.");
    EXPECT_EQ(clean_mimo_transcript_text("<english>"), "");
    // A tag inside the text is removed too, and no space is put in its place.
    EXPECT_EQ(clean_mimo_transcript_text("a<english>b"), "ab");
}

}  // namespace
}  // namespace vestral::models::mimo_asr::test
