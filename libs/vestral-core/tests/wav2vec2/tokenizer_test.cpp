// The character vocabulary: ids to text and phrase bias (its timed words: decoding/ctc_char_words_test.cpp).
#include <gtest/gtest.h>

#include "../decoding/char_vocabulary_fixture.h"
#include "models/wav2vec2_ctc/tokenizer/char_tokenizer.h"

namespace vestral::models::wav2vec2_ctc {
namespace {

using decoding::test::char_id;
using decoding::test::char_ids;
using decoding::test::char_letters;

// Loads the shared letter table through the real loader, so the phrase test uses the same id map a
// pack would give. It checks with EXPECT because a GoogleTest ASSERT cannot be used in a function
// that returns a value.
Wav2Vec2CtcTokenizer tokenizer() {
    ggml_runtime::GgufMetadata m;
    m.values["tokenizer.ggml.tokens"].v = char_letters();
    auto t = load_wav2vec2_ctc_tokenizer(m);
    EXPECT_TRUE(t);
    return *t;
}

TEST(Wav2Vec2Text, IdsDecodeToTextWithDelimitersAsSingleSpaces) {
    // Delimiters at either end vanish and a doubled one gives one space, so "|HI||YO|" becomes "HI
    // YO". Ids 0 to 3 add no text, and an id 0 between two letters joins them without a space.
    struct Case {
        std::vector<std::uint32_t> ids;
        std::string text;
    } cases[] = {
        {char_ids("HI|THERE"), "HI THERE"},
        {char_ids("|HI||YO|"), "HI YO"},
        {{char_id('A'), 0, char_id('B')}, "AB"},
        {{0, 1, 2, 3}, ""},
        {{char_id('|'), char_id('A'), char_id('|')}, "A"},
    };
    for (const Case& c : cases) {
        auto text = decode_wav2vec2_ctc_char_ids(char_letters(), c.ids);
        ASSERT_TRUE(text) << c.text;
        EXPECT_EQ(*text, c.text);
    }
    // The table has 32 entries, so 31 is the last valid id and 32 the first one refused.
    EXPECT_TRUE(decode_wav2vec2_ctc_char_ids(char_letters(), std::vector<std::uint32_t>{31}));
    auto bad = decode_wav2vec2_ctc_char_ids(char_letters(), std::vector<std::uint32_t>{32});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "token id 32 out of range (vocab 32)");
}

TEST(Wav2Vec2Text, PhrasesEncodeAsUpperCaseCharactersWithTheDelimiter) {
    // The two spaces must become one delimiter, giving 5 + 1 + 5 = 11 tokens. The result is
    // layered: an error or a value, then an optional, then a list of token sequences, here just
    // one.
    auto encoded = encode_wav2vec2_phrase_bias(tokenizer(), "hello  world");
    ASSERT_TRUE(encoded);
    ASSERT_TRUE(encoded->has_value());
    ASSERT_EQ((*encoded)->size(), 1u);
    EXPECT_EQ((**encoded)[0], char_ids("HELLO|WORLD"));

    ggml_runtime::GgufMetadata lower;
    // The phrase is put in upper case before the lookup, so "ab" searches for "A" and is refused
    // although this table holds "a".
    lower.values["tokenizer.ggml.tokens"].v = std::vector<std::string>{"<pad>", "|", "a", "b"};
    auto t = load_wav2vec2_ctc_tokenizer(lower);
    ASSERT_TRUE(t);
    auto refused = encode_wav2vec2_phrase_bias(*t, "ab");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "wav2vec2-ctc tokenizer cannot encode phrase-bias character");
}

TEST(Wav2Vec2Text, TheTableLoadsFromThePackKeepingTheFirstIdOfARepeatedText) {
    ggml_runtime::GgufMetadata m;
    // The text "a" has ids 0 and 2 and the map keeps 0. The size bound below still counts three
    // strings, the repeat included.
    m.values["tokenizer.ggml.tokens"].v = std::vector<std::string>{"a", "b", "a"};
    auto t = load_wav2vec2_ctc_tokenizer(m);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->token_ids.at("a"), 0u);
    auto bytes = measure_wav2vec2_ctc_tokenizer_bytes(*t);
    ASSERT_TRUE(bytes);
    EXPECT_GE(*bytes, 3 * sizeof(std::string));
    ggml_runtime::GgufMetadata empty;
    EXPECT_EQ(load_wav2vec2_ctc_tokenizer(empty).error(), "wav2vec2-ctc pack missing tokenizer.ggml.tokens");
    // An entry that is present but empty gets a different error from a missing one.
    empty.values["tokenizer.ggml.tokens"].v = std::vector<std::string>{};
    EXPECT_EQ(load_wav2vec2_ctc_tokenizer(empty).error(), "wav2vec2-ctc tokenizer vocab is empty");
}

// A token's heap text is kept twice, in the table and as the map's key, and the measure counts both.
TEST(Wav2Vec2Text, TheMeasureCountsEveryTokenTextInTheTableAndTheMap) {
    ggml_runtime::GgufMetadata m;
    // 200 characters are too long for a string's inline buffer, so each text is on the heap, and
    // different letters keep the map from merging them. Table and map together hold at least 2 * 3
    // * 200 = 1200 bytes of text.
    m.values["tokenizer.ggml.tokens"].v = std::vector<std::string>{std::string(200, 'a'), std::string(200, 'b'), std::string(200, 'c')};
    auto t = load_wav2vec2_ctc_tokenizer(m);
    ASSERT_TRUE(t);
    std::uint64_t texts = 0;
    for (const std::string& token : t->tokens) texts += token.capacity();
    for (const auto& [key, id] : t->token_ids) texts += key.capacity();
    auto bytes = measure_wav2vec2_ctc_tokenizer_bytes(*t);
    ASSERT_TRUE(bytes);
    // A lower bound, since the map's own nodes take further space that depends on the standard
    // library.
    EXPECT_GE(*bytes, texts + t->tokens.capacity() * sizeof(std::string));
}

}  // namespace
}  // namespace vestral::models::wav2vec2_ctc
