// The pack's tokenizer: key checks, the fixed Qwen specials, ids to text and text to ids.
#include <gtest/gtest.h>

#include <functional>

#include "models/qwen/tokenizer.h"
#include "tokenizer_fixture.h"

namespace vestral::models::qwen {
namespace {

using ggml_runtime::GgufMetadata;
using ggml_runtime::GgufMetadataValue;
using namespace test;

// Returns a reference into `m`, so callers edit the metadata in place. std::get throws if the key
// holds another type, so this is for metadata whose token list is still an array of strings.
std::vector<std::string>& tokens_of(GgufMetadata& m) { return std::get<std::vector<std::string>>(m.values["tokenizer.ggml.tokens"].v); }

// EXPECT is used because ASSERT cannot return from a function with a result. After a failed load
// the caller goes on with an empty tokenizer, and the failure is already recorded.
Qwen3AsrTokenizer loaded(const GgufMetadata& m) {
    auto t = load_qwen3_asr_tokenizer(m);
    EXPECT_TRUE(t) << t.error();
    return t ? std::move(*t) : Qwen3AsrTokenizer{};
}

// Each case makes one edit to otherwise valid metadata, so the error text can be tied to that
// edit. The two cases with empty text show what the loader tolerates: a model name with other case
// and outer blanks, and a vocabulary size given as text with a plus sign.
TEST(Qwen3AsrTokenizer, LoadRefusals) {
    struct Case {
        std::string_view name;
        std::function<void(GgufMetadata&)> edit;
        std::string text;  // empty: loads
    } cases[] = {
        {"upper case with spaces", [](GgufMetadata& m) { m.values["tokenizer.ggml.model"].v = std::string(" GPT2 "); }, ""},
        {"gpt-2", [](GgufMetadata& m) { m.values["tokenizer.ggml.model"].v = std::string("gpt-2"); },
         "Qwen3-ASR GGUF tokenizer key 'tokenizer.ggml.model' must be 'gpt2', got 'gpt-2'"},
        {"llama", [](GgufMetadata& m) { m.values["tokenizer.ggml.model"].v = std::string("llama"); },
         "Qwen3-ASR GGUF tokenizer key 'tokenizer.ggml.model' must be 'gpt2', got 'llama'"},
        {"no model", [](GgufMetadata& m) { m.values.erase("tokenizer.ggml.model"); },
         "Qwen3-ASR GGUF tokenizer is missing required key 'tokenizer.ggml.model'"},
        {"empty merges", [](GgufMetadata& m) { m.values["tokenizer.ggml.merges"].v = std::vector<std::string>{}; },
         "Qwen3-ASR GGUF tokenizer key 'tokenizer.ggml.merges' cannot be empty"},
        {"merges of another type", [](GgufMetadata& m) { m.values["tokenizer.ggml.merges"].v = std::uint32_t{3}; },
         "Qwen3-ASR GGUF tokenizer requires key 'tokenizer.ggml.merges' as array[string]"},
        {"one token short", [](GgufMetadata& m) { tokens_of(m).pop_back(); },
         "Qwen3-ASR GGUF tokenizer token count 151676 does not match 'qwen3-asr.llm.vocab_size'=151677"},
        {"eos at the token count", [](GgufMetadata& m) { m.values["qwen3-asr.eos_token_id"].v = std::uint32_t{kQwenVocab}; },
         "Qwen3-ASR tokenizer id 151677 is not in vocab"},
        {"vocab size as text", [](GgufMetadata& m) { m.values["qwen3-asr.llm.vocab_size"].v = std::string("+151677"); }, ""},
        {"vocab size above u32", [](GgufMetadata& m) { m.values["qwen3-asr.llm.vocab_size"].v = std::uint64_t{1} << 32; },
         "Qwen3-ASR GGUF tokenizer key 'qwen3-asr.llm.vocab_size' value 4294967296 does not fit u32"},
        {"no pad id", [](GgufMetadata& m) { m.values.erase("qwen3-asr.pad_token_id"); },
         "Qwen3-ASR GGUF tokenizer is missing required key 'qwen3-asr.pad_token_id'"},
    };
    // Built once and copied for each case, so that an edit such as an erased key does not carry
    // over to the next one.
    const GgufMetadata base = qwen_tokenizer_metadata();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GgufMetadata m = base;
        c.edit(m);
        auto t = load_qwen3_asr_tokenizer(m);
        if (c.text.empty()) {
            EXPECT_TRUE(t) << t.error();
        } else {
            // Stops before t.error() is read on a loaded tokenizer. ASSERT leaves the whole test,
            // so the cases after a wrongly accepted one do not run.
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error(), c.text);
        }
    }
}

TEST(Qwen3AsrTokenizer, FixedSpecialsOverwriteThePackText) {
    GgufMetadata m = qwen_tokenizer_metadata();
    // The slot of a fixed special gets a foreign text. The load must drop "foo" in both
    // directions: it is no longer found by text, and the id leads back to the fixed marker.
    tokens_of(m)[kImStart] = "foo";
    const Qwen3AsrTokenizer t = loaded(m);
    EXPECT_FALSE(t.tokens.contains("foo"));
    EXPECT_EQ(t.tokens.find("<|im_start|>"), kImStart);
    // The fixture's own text for this id is a filler, "<unused151676>", so this too can only come
    // from the loader's fixed specials.
    EXPECT_EQ(t.tokens[kAudioPad], "<|audio_pad|>");
    EXPECT_EQ(t.audio_start_id, kAudioStart);
    EXPECT_EQ(t.eos_id, kImEnd);

    // A list that ends inside the fixed range keeps the ids past its end out.
    const Qwen3AsrTokenizer shorter = loaded(qwen_tokenizer_metadata(151650));
    // 151650 tokens cover ids 0 to 151649, so the last id still gets its fixed text, and the
    // specials after it must neither be added nor make the list longer.
    EXPECT_EQ(shorter.tokens[151649], "<|box_end|>");
    EXPECT_EQ(shorter.tokens.size(), 151650u);
    EXPECT_FALSE(shorter.tokens.contains("<|quad_start|>"));
    EXPECT_FALSE(shorter.tokens.contains("<|audio_pad|>"));
}

TEST(Qwen3AsrTokenizer, IdsToText) {
    const Qwen3AsrTokenizer t = loaded(qwen_tokenizer_metadata());
    // The audio start and eos ids are among the markers named by the metadata, so they vanish from
    // the text and only the token between them is left.
    const std::vector<std::uint32_t> framed = {kAudioStart, kQz, kImEnd};
    EXPECT_EQ(qwen3_asr_token_text(t, framed), "qz");
    // A special id outside the five markers is kept as its literal text.
    const std::vector<std::uint32_t> literal = {kImStart, 'h', 'i'};
    EXPECT_EQ(qwen3_asr_token_text(t, literal), "<|im_start|>hi");
    const std::vector<std::uint32_t> continuation = {0x80};
    // 0x80 is a UTF-8 continuation byte with no lead byte, so it comes out as U+FFFD, whose UTF-8
    // form is EF BF BD.
    EXPECT_EQ(qwen3_asr_token_text(t, continuation), "\xEF\xBF\xBD");
    const std::vector<std::uint32_t> two_byte = {0xC3, 0xA9};
    // One character split over two tokens: the bytes have to be joined before UTF-8 is checked, or
    // each half would turn into a replacement character.
    EXPECT_EQ(qwen3_asr_token_text(t, two_byte), "\xC3\xA9");
    const std::vector<std::uint32_t> past_end = {kQwenVocab};
    // Ids run from 0 to 151676, so the vocabulary size itself is the first id out of range.
    EXPECT_EQ(qwen3_asr_token_text(t, past_end).error(), "Qwen3-ASR tokenizer id 151677 is not in vocab");
}

TEST(Qwen3AsrTokenizer, TextToIds) {
    const Qwen3AsrTokenizer t = loaded(qwen_tokenizer_metadata());
    // The special is matched whole before ordinary splitting. The plain letters can be written as
    // character literals because byte b has id b.
    EXPECT_EQ(encode_qwen3_asr_text(t, "<|im_start|>user"), (std::vector<std::uint32_t>{kImStart, 'u', 's', 'e', 'r'}));
    // Only "q z" is in the merge list, so 'a' stays alone and the other two letters become id 256.
    EXPECT_EQ(encode_qwen3_asr_text(t, "aqz"), (std::vector<std::uint32_t>{'a', kQz}));
    // A special text with no entry is split like ordinary text.
    GgufMetadata m = qwen_tokenizer_metadata();
    // Overwriting the entry for '<' leaves that byte without an id, so encoding has to fail and
    // may not skip it.
    tokens_of(m)['<'] = "x";
    const auto refused = encode_qwen3_asr_text(loaded(m), "<b");
    ASSERT_FALSE(refused);
    // The searched text stops after '<' with no closing quote, so it matches whether the reported
    // piece is "<" or longer.
    EXPECT_NE(refused.error().find("Qwen3-ASR tokenizer cannot encode BPE piece '<"), std::string::npos) << refused.error();
}

TEST(Qwen3AsrTokenizer, APhraseBiasWordEncodesAsWrittenAndAfterABlank) {
    const Qwen3AsrTokenizer t = loaded(qwen_tokenizer_metadata());
    auto word = encode_qwen3_asr_phrase_bias_word(t, "qz");
    // Two levels are checked: the call may fail, and it may succeed without holding sequences. The
    // double dereference below needs both.
    ASSERT_TRUE(word && *word) << (word ? "" : word.error().message);
    // The word gives two sequences, one as written and one with a blank in front. The blank is
    // byte 32 and has no merge with what follows, so it stays a token of its own.
    EXPECT_EQ(**word, (decoding::TokenSequences{{kQz}, {' ', kQz}}));
    auto refused = encode_qwen3_asr_phrase_bias_word(loaded([] {
                                                          GgufMetadata m = qwen_tokenizer_metadata();
                                                          tokens_of(m)['<'] = "x";
                                                          return m;
                                                      }()),
                                                      "<b");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("Qwen3-ASR tokenizer cannot encode BPE piece '<"), std::string::npos) << refused.error().message;
}

TEST(Qwen3AsrTokenizer, RetainedBytesChargeEveryTable) {
    const Qwen3AsrTokenizer t = loaded(qwen_tokenizer_metadata());
    const auto bytes = qwen3_asr_tokenizer_retained_bytes(t);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(t.special_ids.size(), 5u);
    // Each special id is charged 4 bytes, so the five ids add 20 to the two tables' own sizes.
    EXPECT_EQ(*bytes, t.tokens.retained_bytes() + t.merges.retained_bytes() + 4 * t.special_ids.size());
}

}  // namespace
}  // namespace vestral::models::qwen
