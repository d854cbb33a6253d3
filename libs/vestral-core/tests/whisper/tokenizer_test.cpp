// The Whisper tokenizer from pack metadata, and the checkpoint tokenizer import behind it.
#include <gtest/gtest.h>

#include "models/whisper/tokenizer/decoding_tokenizer.h"
#include "models/whisper/import/hparams.h"
#include "models/whisper/tokenizer/tokenizer.h"
#include "models/whisper/import/tokenizer_import.h"
#include "test_support.h"

namespace vestral::models::whisper {
namespace {

using ggml_runtime::GgufMetadata;
using ggml_runtime::GgufMetadataValue;

// ids: 0 "Ġhello", 1 "\xC3\xA9" split over two tokens (1 "Ã", 2 "©"), 3 <|endoftext|>,
// 4 <|startoftranscript|>, 5 <|en|>, 6 <|fr|>, 7 <|translate|>, 8 <|transcribe|>, 9 <|notimestamps|>, 10 a timestamp,
// 11 "h", 12 "e", 13 "he", 14 "Ġ", 15 "ŉ" (beyond the byte alphabet, and above <|notimestamps|>).
const std::vector<std::string> kTokens = {"\xC4\xA0hello", "\xC3\x83", "\xC2\xA9", "<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|fr|>",
                                          "<|translate|>", "<|transcribe|>", "<|notimestamps|>", "<|0.00|>", "h", "e", "he", "\xC4\xA0", "\xC5\x89"};

// Baseline pack for the load, decode and prefix tests: 16 tokens and a matching vocabulary size.
// The tests take a fresh copy by value and change single keys, so a refusal can be traced to the
// key that was replaced.
GgufMetadata metadata() {
    GgufMetadata m;
    // Blanks and capitals around the name are deliberate: this pack loads, so the model name is
    // matched trimmed and case-free. The spelling still counts, since LoadRefusals has 'gpt-2'
    // turned away.
    m.values["tokenizer.ggml.model"] = GgufMetadataValue{std::string(" GPT2 ")};
    m.values["tokenizer.ggml.tokens"] = GgufMetadataValue{kTokens};
    // The one merge rule joins ids 11 and 12 into 13. Without it "he" would stay two tokens and
    // the encoding tests below would not get {13}.
    m.values["tokenizer.ggml.merges"] = GgufMetadataValue{std::vector<std::string>{"h e"}};
    m.values["tokenizer.ggml.special_token_ids"] = GgufMetadataValue{std::vector<std::uint32_t>{5, 6, 7}};
    // The size is held as text here and as an integer in LoadRefusals and filled_metadata, so the
    // loader has to read both forms. It must equal the token count, 16.
    m.values["whisper.vocab_size"] = GgufMetadataValue{std::string("16")};
    m.values["tokenizer.ggml.sot_token_id"] = GgufMetadataValue{std::uint32_t{4}};
    m.values["tokenizer.ggml.eot_token_id"] = GgufMetadataValue{std::uint32_t{3}};
    m.values["tokenizer.ggml.transcribe_token_id"] = GgufMetadataValue{std::uint32_t{8}};
    m.values["tokenizer.ggml.no_timestamps_token_id"] = GgufMetadataValue{std::uint32_t{9}};
    return m;
}

TEST(WhisperTokenizer, LoadRefusals) {
    struct Case {
        std::string key;
        GgufMetadataValue value;
        std::string error;
    };
    // Each row replaces one key of the baseline and expects the exact message. Id 16 is the first
    // one past a table of 16, so it tests the edge of the range check; id 3 is in range but names
    // another token.
    const Case cases[] = {
        {"tokenizer.ggml.model", {std::string("gpt-2")}, "Whisper GGUF tokenizer key 'tokenizer.ggml.model' must be 'gpt2', got 'gpt-2'"},
        {"tokenizer.ggml.merges", {std::vector<std::string>{}}, "Whisper GGUF tokenizer key 'tokenizer.ggml.merges' cannot be empty"},
        {"whisper.vocab_size", {std::uint32_t{17}}, "Whisper GGUF tokenizer token count 16 does not match 'whisper.vocab_size'=17"},
        {"tokenizer.ggml.sot_token_id", {std::uint32_t{3}},
         "Whisper tokenizer special token id 3 expected '<|startoftranscript|>', found '<|endoftext|>'"},
        {"tokenizer.ggml.eot_token_id", {std::uint32_t{16}}, "Whisper tokenizer special token id 16 for '<|endoftext|>' is out of range"},
        {"tokenizer.ggml.special_token_ids", {std::vector<std::uint32_t>{40}},
         "Whisper GGUF tokenizer special token id 40 is out of range for vocab size 16"},
    };
    for (const auto& c : cases) {
        auto m = metadata();
        m.values[c.key] = c.value;
        auto t = load_whisper_gguf_tokenizer(m);
        ASSERT_FALSE(t) << c.key;
        EXPECT_EQ(t.error(), c.error);
    }
    // The vocabulary size is optional: without the key there is nothing to compare the token count
    // with, and the pack loads.
    auto m = metadata();
    m.values.erase("whisper.vocab_size");
    EXPECT_TRUE(load_whisper_gguf_tokenizer(m));
}

TEST(WhisperTokenizer, DecodesSkippingSpecialsAndTimestamps) {
    auto t = load_whisper_gguf_tokenizer(metadata());
    ASSERT_TRUE(t) << t.error();
    struct Case {
        std::vector<std::uint32_t> ids;
        std::string text;
    };
    // Token bytes are joined before they are read as UTF-8: ids 1 and 2 give C3 A9, one character,
    // while id 1 alone is a cut sequence and becomes the replacement character U+FFFD. Ids 4, 3, 9
    // and 10 add no text, and the Ġ of id 0 turns into a blank.
    const Case cases[] = {
        {{4, 0, 3}, " hello"},
        {{10, 9}, ""},
        {{1, 2}, "\xC3\xA9"},
        {{1}, "\xEF\xBF\xBD"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(whisper_decode_tokens(*t, c.ids).value(), c.text);
    // Ids above <|notimestamps|> are timestamps, whatever the table holds.
    EXPECT_EQ(whisper_decode_tokens(*t, {17}).value(), "");
    // With the limit at the largest 32-bit value no id counts as a timestamp any more. Id 17 now
    // fails the table lookup instead of being skipped, and id 15 reaches the byte decoding, where
    // its character has no byte and comes out as a question mark.
    t->no_timestamps_id = 0xFFFF'FFFFu;
    EXPECT_EQ(whisper_decode_tokens(*t, {17}).error(), "Whisper tokenizer id 17 is not in vocab");
    EXPECT_EQ(whisper_decode_tokens(*t, {15}).value(), "?");
}

TEST(WhisperTokenizer, EncodesAndBuildsDecoderPrefixes) {
    auto t = load_whisper_gguf_tokenizer(metadata());
    ASSERT_TRUE(t);
    EXPECT_EQ(encode_whisper_text(*t, "he").value(), (std::vector<std::uint32_t>{13}));
    EXPECT_EQ(whisper_token_id(*t, "<|fr|>"), 6u);
    // The language is trimmed and lower-cased before the lookup, so " FR " finds <|fr|>, id 6. The
    // first flag picks translate (7) or transcribe (8), and <|notimestamps|> (9) closes the
    // prefix.
    EXPECT_EQ(whisper_decoder_prefix_ids(*t, 4, " FR ", false, true).value(), (std::vector<std::uint32_t>{4, 6, 8, 9}));
    EXPECT_EQ(whisper_decoder_prefix_ids(*t, 4, std::nullopt, true, true).value(), (std::vector<std::uint32_t>{4, 5, 7, 9}));
    // With the last flag off, the language and the translate request are both ignored and the
    // prefix is just the start token and 9.
    EXPECT_EQ(whisper_decoder_prefix_ids(*t, 4, "fr", true, false).value(), (std::vector<std::uint32_t>{4, 9}));
    // An unknown language is a typed failure, not a fallback to the first language. It carries the
    // normalized code, "xx" for "XX", so callers can name it.
    auto missing = whisper_decoder_prefix_ids(*t, 4, "XX", false, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, WhisperPrefixFailure::Kind::MissingLanguage);
    EXPECT_EQ(missing.error().language, "xx");
    EXPECT_EQ(whisper_first_language_code(*t), "en");
    auto without_en = metadata();
    // std::get returns a reference, so this edits the stored token list in place. Id 5 stays in
    // the special ids, but "<|xx-en|>" does not count as a language code and the search moves on
    // to <|fr|>.
    std::get<std::vector<std::string>>(without_en.values["tokenizer.ggml.tokens"].v)[5] = "<|xx-en|>";
    EXPECT_EQ(whisper_first_language_code(load_whisper_gguf_tokenizer(without_en).value()), "fr");
    auto quote = quote_whisper_tokenizer(*t);
    ASSERT_TRUE(quote);
    // The quote is the bytes retained by both string tables plus four bytes for each 32-bit
    // special id. It has to be updated together with any field added to the tokenizer that holds
    // memory.
    EXPECT_EQ(*quote, t->tokens.retained_bytes() + t->merges.retained_bytes() + 4 * t->special_ids.size());
}

TEST(WhisperTokenizer, AnswersTheDecodingLayer) {
    auto t = load_whisper_gguf_tokenizer(metadata());
    ASSERT_TRUE(t);
    const WhisperDecodingTokenizer decoding(*t);
    // The calls go through the base interface, the view the decoding layer has, so they check the
    // overrides and not just methods of the concrete class.
    const decoding::DecodePolicyTokenizer& policy = decoding;
    EXPECT_EQ(policy.sot_token_id(), 4u);
    EXPECT_EQ(policy.transcribe_token_id(), 8u);
    EXPECT_EQ(policy.no_timestamps_token_id(), 9u);
    EXPECT_EQ(policy.audio_pad_token_id(), std::nullopt);
    EXPECT_EQ(policy.audio_end_token_id(), std::nullopt);
    EXPECT_EQ(policy.token_to_id("<|en|>"), 5u);
    EXPECT_EQ(policy.token_to_id("<|de|>"), std::nullopt);
    // The plain form, then the form after a blank (Ġ + he).
    auto phrase = policy.encode_phrase("he");
    ASSERT_TRUE(phrase && *phrase);
    // No merge joins Ġ with h, so the form after a blank stays two tokens, 14 then 13. A phrase
    // rule has to match both sequences, as the same word encodes differently at the start of a
    // text.
    EXPECT_EQ(**phrase, (decoding::TokenSequences{{13}, {14, 13}}));
    auto unencodable = policy.encode_phrase("x");
    ASSERT_FALSE(unencodable);
    EXPECT_EQ(unencodable.error().message, encode_whisper_text(*t, "x").error());
}

// A pack of `count` tokens: the specials of metadata(), then filler tokens.
GgufMetadata filled_metadata(std::size_t count) {
    auto m = metadata();
    std::vector<std::string> tokens = kTokens;
    // Filling starts at index 16, so the ids of the special tokens do not move, and the index in
    // each name keeps the filler tokens distinct.
    for (std::size_t i = tokens.size(); i < count; ++i) tokens.push_back("filler" + std::to_string(i));
    m.values["tokenizer.ggml.tokens"] = GgufMetadataValue{tokens};
    // The size must change together with the list, or the loader refuses the pack for a count
    // mismatch.
    m.values["whisper.vocab_size"] = GgufMetadataValue{std::uint32_t(count)};
    return m;
}

TEST(WhisperTokenizer, LanguageAndTaskTokensStartAbove51864) {
    struct Case {
        std::size_t vocab;
        std::vector<std::uint32_t> prefix;
    };
    // The two sizes sit on either side of the limit. At 51864 the prefix has no language or task
    // token; one token more brings in 5, the first language as none was given, and 8 for
    // transcribe.
    const Case cases[] = {{51'864, {4, 9}}, {51'865, {4, 5, 8, 9}}};
    for (const auto& c : cases) {
        auto t = load_whisper_gguf_tokenizer(filled_metadata(c.vocab));
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(whisper_decoder_prefix_ids(*t, 4, std::nullopt, false, whisper_vocab_is_multilingual(c.vocab)).value(), c.prefix)
            << c.vocab;
    }
}

TEST(WhisperTokenizerImport, AssemblyRefusals) {
    using Vocab = std::map<std::string, std::uint32_t>;
    const Vocab specials{{"<|startoftranscript|>", 0}, {"<|endoftext|>", 1}, {"<|transcribe|>", 2}, {"<|notimestamps|>", 3}};
    // Insert keeps entries that already exist, so an extra token can add to the four specials but
    // not renumber them. Clashes are therefore made with a new name on a used id, such as "a" on
    // 3.
    auto with = [&](Vocab extra) {
        Vocab v = specials;
        v.insert(extra.begin(), extra.end());
        return v;
    };
    struct Case {
        Vocab vocab;
        std::vector<std::string> merges;
        std::set<std::uint32_t> special_ids;
        std::string error;
    };
    // The explicit length 3 keeps the NUL inside the string; a plain literal would end at "a". Ids
    // must run from 0 without gaps, and the lowest missing one is reported: with 0 to 3 present,
    // both 5 and 0xFFFFFFF0 give id 4, although a table sized by the second would need over four
    // billion entries.
    const Case cases[] = {
        {{}, {"a b"}, {}, "Whisper tokenizer import requires non-empty vocab"},
        {specials, {}, {}, "Whisper tokenizer import requires non-empty merges"},
        {with({{std::string("a\0b", 3), 4}}), {"a b"}, {}, "Whisper tokenizer import found NUL byte in vocab token"},
        {with({{"a", 3}}), {"a b"}, {}, "Whisper tokenizer vocab id 3 maps to both '<|notimestamps|>' and 'a'"},
        {with({{"a", 5}}), {"a b"}, {}, "Whisper tokenizer vocab id 4 is missing"},
        {with({{"a", 0xFFFF'FFF0u}}), {"a b"}, {}, "Whisper tokenizer vocab id 4 is missing"},
        {{{"<|startoftranscript|>", 0}, {"a", 1}}, {"a b"}, {}, "Whisper tokenizer import missing required special token '<|endoftext|>'"},
        {specials, {"a b"}, {9}, "Whisper tokenizer import special token id 9 is out of range for vocab size 4"},
    };
    for (const auto& c : cases) {
        auto r = assemble_whisper_import_tokenizer(c.vocab, c.merges, c.special_ids);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    auto ok = assemble_whisper_import_tokenizer(with({{"a", 4}}), {"a b"}, {4});
    ASSERT_TRUE(ok);
    // Only id 4 was passed in. The ids of the four named special tokens are added to it, and the
    // result is in ascending order.
    EXPECT_EQ(ok->special_ids, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(ok->tokens[4], "a");
}

TEST(WhisperTokenizerImport, ReadsEitherFileLayout) {
    using vestral::testing::write_bytes;
    vestral::testing::TempDir dir;
    const auto vocab = R"({"<|startoftranscript|>":0,"<|endoftext|>":1,"<|transcribe|>":2,"<|notimestamps|>":3,"a":4,"b":5})";
    write_bytes(dir / "vocab.json", vocab);
    // The version line, the carriage returns and the empty line must all be dropped, leaving the
    // single rule "a b".
    write_bytes(dir / "merges.txt", "#version: 0.2\r\na b\r\n\r\n");
    write_bytes(dir / "added_tokens.json", R"({"<|x|>": 5})");
    auto slow = read_whisper_checkpoint_tokenizer(dir.path());
    ASSERT_TRUE(slow) << slow.error();
    EXPECT_EQ(slow->merges, (std::vector<std::string>{"a b"}));
    EXPECT_EQ(slow->special_ids, (std::vector<std::uint32_t>{0, 1, 2, 3, 5}));
    // Once tokenizer.json exists it wins over the separate files still in the folder: the merges
    // become "a a", joined from a pair. The vocabulary is put together from both lists, so id 3
    // comes from the added tokens, and "z" is not special because its entry has no such flag.
    write_bytes(dir / "tokenizer.json",
                R"({"model":{"vocab":{"<|startoftranscript|>":0,"<|endoftext|>":1,"<|transcribe|>":2,"a":4},"merges":[["a","a"]]},)"
                R"("added_tokens":[{"id":3,"content":"<|notimestamps|>","special":true},{"id":5,"content":"z"}]})");
    auto fast = read_whisper_checkpoint_tokenizer(dir.path());
    ASSERT_TRUE(fast) << fast.error();
    EXPECT_EQ(fast->tokens[5], "z");
    EXPECT_EQ(fast->merges, (std::vector<std::string>{"a a"}));
    EXPECT_EQ(fast->special_ids, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    // The tokenizer documents of large vocabularies run to tens of megabytes.
    write_bytes(dir / "tokenizer.json", vestral::testing::read_bytes(dir / "tokenizer.json") + std::string(std::size_t{24} << 20, ' '));
    // The file now ends in 24 MiB of blanks, which JSON allows after the document, so size is the
    // one thing that changed and the tokens must equal those of the small file.
    auto large = read_whisper_checkpoint_tokenizer(dir.path());
    ASSERT_TRUE(large) << large.error();
    EXPECT_EQ(large->tokens, fast->tokens);
    // One token with two ids is refused, the reverse of two tokens on one id in AssemblyRefusals.
    // The file has no merges either, but the conflict is what gets reported.
    write_bytes(dir / "tokenizer.json", R"({"model":{"vocab":{"a":4}},"added_tokens":[{"id":5,"content":"a"}]})");
    EXPECT_EQ(read_whisper_checkpoint_tokenizer(dir.path()).error(), "Whisper tokenizer token 'a' maps to conflicting ids 4 and 5");
    // With neither layout present the error names vocab.json, the first file of the separate
    // layout. Only the start of the message is compared.
    vestral::testing::TempDir empty;
    auto none = read_whisper_checkpoint_tokenizer(empty.path());
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("Whisper tokenizer import could not read '" + (empty / "vocab.json").string() + "'")) << none.error();
}

}  // namespace
}  // namespace vestral::models::whisper
