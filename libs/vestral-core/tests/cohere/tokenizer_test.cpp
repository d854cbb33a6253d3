/*
 * Builds a small tokenizer from in-memory GGUF metadata and checks loading, decoding ids to text,
 * encoding phrases, memory quoting and the conversion of ids to table rows. The tests share one
 * piece list, whose order fixes the ids they write as bare numbers. Refusals are compared by their
 * error text, so a reworded message has to be changed here too. One test also runs the decode's
 * finishing step, to hold timed words and plain text to the same result.
 */
#include <gtest/gtest.h>

#include "models/cohere/greedy_decode.h"
#include "models/cohere/tokenizer.h"

namespace vestral::models::cohere {
namespace {

using ggml_runtime::GgufMetadata;

GgufMetadata tokenizer_metadata(std::vector<std::string> pieces, std::string model = "llama") {
    GgufMetadata m;
    m.values["tokenizer.ggml.model"] = {std::move(model)};
    m.values["tokenizer.ggml.tokens"] = {std::move(pieces)};
    return m;
}

// Ids run from 0 to 10, so 11 is the first one out of range. "hello" and "world" can also be
// spelled from smaller pieces (6 and 7, 10 and 9), and ids 4 and 5 are the two UTF-8 bytes of one
// accented letter.
const std::vector<std::string> kPieces = {"<|endoftext|>", "<|startoftranscript|>", "\u2581hello", "\u2581world", "<0xC3>", "<0xA9>",
                                          "\u2581h", "ello", "wor", "ld", "\u2581wor"};

// Dereferenced unchecked, so the shared pieces must always load.
CohereTokenizer tokenizer() { return *load_cohere_tokenizer(tokenizer_metadata(kPieces)); }

std::string load_error(const GgufMetadata& m) {
    auto t = load_cohere_tokenizer(m);
    return t ? std::string("ok") : t.error().to_string();
}

TEST(CohereTokenizer, LoadRefusals) {
    const std::string pre = "Native ASR model pack is unsupported: ";
    GgufMetadata no_model = tokenizer_metadata(kPieces);
    no_model.values.erase("tokenizer.ggml.model");
    GgufMetadata wrong_tokens = tokenizer_metadata(kPieces);
    // The key is present but holds integers, which separates a wrong type from a missing key.
    wrong_tokens.values["tokenizer.ggml.tokens"] = {std::vector<std::uint32_t>{1, 2}};
    // The repeat lands at id 12 and the first at id 2, so a check of neighbours alone would miss
    // it.
    std::vector<std::string> far_duplicate = kPieces;
    far_duplicate.push_back("x");
    far_duplicate.push_back("\u2581hello");
    struct Case {
        const char* name;
        GgufMetadata metadata;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"upper case model", tokenizer_metadata(kPieces, "LLaMA"), "ok"},
        {"one piece", tokenizer_metadata(std::vector<std::string>{"a"}), "ok"},
        {"model absent", no_model, pre + "Cohere Transcribe GGUF tokenizer is missing required key 'tokenizer.ggml.model'."},
        {"model empty", tokenizer_metadata(kPieces, ""), pre + "Cohere Transcribe GGUF tokenizer key 'tokenizer.ggml.model' cannot be empty."},
        {"version suffix", tokenizer_metadata(kPieces, "llama2"),
         pre + "Cohere Transcribe GGUF tokenizer key 'tokenizer.ggml.model' must be 'llama', got 'llama2'."},
        {"other model", tokenizer_metadata(kPieces, "gpt2"),
         pre + "Cohere Transcribe GGUF tokenizer key 'tokenizer.ggml.model' must be 'llama', got 'gpt2'."},
        {"tokens not strings", wrong_tokens,
         pre + "Cohere Transcribe GGUF tokenizer requires key 'tokenizer.ggml.tokens' as array[string]."},
        {"tokens empty", tokenizer_metadata(std::vector<std::string>{}), pre + "Cohere Transcribe GGUF tokenizer key 'tokenizer.ggml.tokens' cannot be empty."},
        {"duplicate", tokenizer_metadata(far_duplicate), pre + "Cohere Transcribe GGUF tokenizer contains duplicate token '\u2581hello'."},
    };
    for (const auto& c : cases) EXPECT_EQ(load_error(c.metadata), c.expected) << c.name;
}

TEST(CohereTokenizer, IdsToText) {
    const auto t = tokenizer();
    EXPECT_EQ(t.find("\u2581world"), 3u);
    EXPECT_EQ(t.find("nope"), std::nullopt);
    struct Case {
        std::vector<std::uint32_t> ids;
        std::string text;
    };
    // Control pieces 1 and 0 vanish without splitting or joining words. In the last case a marked
    // piece, a bare piece and two byte pieces make a single word.
    const std::vector<Case> cases = {
        {{}, ""},
        {{2, 3}, "hello world"},
        {{2, 1, 0, 3}, "hello world"},
        {{6, 7, 4, 5}, "hello\u00e9"},
    };
    for (const auto& c : cases) {
        auto text = cohere_token_text(t, c.ids);
        ASSERT_TRUE(text) << text.error().to_string();
        EXPECT_EQ(*text, c.text);
    }
    // A valid id comes first, so one bad id refuses the whole list rather than giving partial
    // text.
    const std::uint32_t beyond[] = {2, static_cast<std::uint32_t>(kPieces.size())};
    auto refused = cohere_token_text(t, beyond);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Native ASR session failed: Cohere tokenizer id 11 is not in vocab.");
}

// The words timed from the tokens are the words of the text, also where a byte run that began as
// a whole character is dropped once a later byte makes it invalid.
TEST(CohereTokenizer, TimedWordsAreTheWordsOfTheText) {
    // In the first case bytes C3 A9 form a letter, but the C3 after them is never completed, and
    // the whole run is dropped, letter included. The second case lacks that stray byte and keeps
    // the letter; the third has it at the end of the text.
    const struct {
        std::vector<std::uint32_t> ids;
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {{2, 4, 5, 4, 3}, "hello world", {"hello", "world"}},
        {{2, 4, 5, 3}, "hello\u00e9 world", {"hello\u00e9", "world"}},
        {{2, 4, 5, 4}, "hello", {"hello"}},
    };
    for (const auto& c : cases) {
        auto text = cohere_token_text(tokenizer(), c.ids);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.text);
        const CohereDecodeRequest request{.word_timestamps = true, .duration_seconds = 1.0f};
        auto finished = finish_cohere_decode(tokenizer(), request, {*text, c.ids, 0, {}}, {});
        ASSERT_TRUE(finished) << finished.error().to_string();
        // Stops the test before segments[0] is read from an empty list.
        ASSERT_EQ(finished->segments.size(), 1u);
        std::vector<std::string> words;
        for (const auto& w : finished->segments[0].words) words.push_back(w.word);
        EXPECT_EQ(words, c.words) << c.text;
    }
}

TEST(CohereTokenizer, PhraseEncoding) {
    const auto t = tokenizer();
    // Whole-word pieces win over 6, 7, 10, 9, which spell the same phrase.
    EXPECT_EQ(encode_cohere_text_tokens(t, "hello world"), (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(encode_cohere_text_tokens(t, "   "), std::nullopt);
    // A blank phrase is no bias, not an error: success around an empty optional.
    auto none = encode_cohere_phrase_bias(t, "  ");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    auto one = encode_cohere_phrase_bias(t, "hello world");
    ASSERT_TRUE(one && *one);
    EXPECT_EQ(**one, (decoding::TokenSequences{{2, 3}}));
    // "ld" exists bare, but a second word must start with the marker.
    auto second = encode_cohere_phrase_bias(t, "hello ld");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Cohere Transcribe tokenizer cannot encode phrase-bias word");
}

TEST(CohereTokenizer, QuoteCountsSpareCapacity) {
    auto t = tokenizer();
    auto base = quote_cohere_tokenizer(t);
    ASSERT_TRUE(base);
    // Table slots count by capacity, map entries by size; the loops add each string's own
    // capacity, which is not zero for short strings held inline.
    std::uint64_t expected = 24 * t.id_table.capacity() + 32 * t.token_map.size();
    for (const auto& p : t.id_table) expected += p.capacity();
    for (const auto& [k, id] : t.token_map) expected += k.capacity();
    EXPECT_EQ(*base, expected);
    const auto before = t.id_table.capacity();
    t.id_table.reserve(before + 10);
    auto grown = quote_cohere_tokenizer(t);
    ASSERT_TRUE(grown);
    // The real new capacity is used, as reserve may give more than asked. Moving the strings keeps
    // their capacities, so only the slots change the quote.
    EXPECT_EQ(*grown - *base, 24 * (t.id_table.capacity() - before));
}

// Ids as rows of a token table: the 32-bit range first, then the table's rows.
TEST(CohereTokenizer, IdsToI32) {
    // Larger than any 32-bit id, so the row check cannot fail and only the signed range is tested.
    constexpr std::uint64_t kAnyTable = std::uint64_t{1} << 32;
    const std::uint32_t edge[] = {0, 0x7FFF'FFFFu};
    EXPECT_EQ(cohere_token_rows_i32(edge, kAnyTable), (std::vector<std::int32_t>{0, 0x7FFF'FFFF}));
    // One past the largest signed 32-bit value.
    const std::uint32_t beyond[] = {1, 0x8000'0000u};
    auto refused = cohere_token_rows_i32(beyond, kAnyTable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "cohere-transcribe decoder graph input is invalid: token id 2147483648 does not fit i32");
    EXPECT_TRUE(cohere_token_rows_i32({}, kAnyTable)->empty());
    // The same id fits i32 and passes the first check, then fails against 16 rows.
    EXPECT_EQ(cohere_token_rows_i32(edge, 16).error().to_string(),
              "cohere-transcribe decoder graph input is invalid: token id 2147483647 out of range for vocab_size 16");
}

}  // namespace
}  // namespace vestral::models::cohere
