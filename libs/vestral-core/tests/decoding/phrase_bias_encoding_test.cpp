/*
 * Checks how bias phrases become token sequences under three tokenizer styles: words with a
 * marker, single characters with a delimiter, and BPE. Each style has its own encoder, and
 * tokenize_phrase_bias runs a chosen one over a list and attaches the weights. Blank text is a
 * success without a value at the encoder level and turns into an error only for the list. The
 * refused flag separates a request the vocabulary cannot express from a vocabulary that lacks its
 * delimiter.
 */
#include "decoding/phrase_bias_encoding.h"

#include <gtest/gtest.h>

#include <limits>

#include "decoding/gguf_bpe_tokenizer.h"

namespace vestral::decoding {
namespace {

using Ids = std::vector<std::uint32_t>;
// U+2581, the SentencePiece mark for the start of a word.
const std::string kMark = "\xE2\x96\x81";

TEST(PhraseBiasEncoding, EmptyListsAndCollect) {
    // An absent list and an empty one both succeed with no entries, before the encoder, passed
    // here as {}, is needed.
    auto none = tokenize_phrase_bias(std::nullopt, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(tokenize_phrase_bias(std::vector<BiasPhrase>{}, {})->empty());
    EXPECT_EQ(phrase_bias_tokens_collect({{}, {4}, {}, {5, 6}}, 1.5f), (PhraseBiasEntry{{{4}, {5, 6}}, 1.5f}));
    // Zero would have no effect, and a non-finite weight would spoil the logits it is added to, so
    // no entry is made.
    for (float w : {0.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_FALSE(phrase_bias_tokens_collect({{4}}, w));
    }
    EXPECT_FALSE(phrase_bias_tokens_collect({{}, {}}, 1.0f));
}

TEST(PhraseBiasEncoding, WordsWithMarkerFallbackAndLongestMatch) {
    const PieceVocabulary v = {{kMark + "ab", 1}, {kMark + "a", 2}, {"b", 3}, {"cd", 4}, {"c", 5}, {kMark + "x", 6}, {"e", 7}, {"efgh", 8}};
    // The whole piece with the marker wins over the marked "a" followed by "b", which would give
    // 2, 3.
    EXPECT_EQ(encode_phrase_bias_words("ab", v, "Moonshine").value(), Ids{1});
    EXPECT_EQ(encode_phrase_bias_words("  ab \t x ", v, "Moonshine").value(), (Ids{1, 6}));
    // The first word falls back to its bare form; a later word may not.
    EXPECT_EQ(encode_phrase_bias_words("cd x", v, "Moonshine").value(), (Ids{4, 6}));
    const auto outside = encode_phrase_bias_words("x cd", v, "Moonshine");
    EXPECT_EQ(outside.error().message, "Moonshine tokenizer cannot encode phrase-bias word");
    EXPECT_TRUE(outside.error().refused);  // a word outside the vocabulary is the request's fault
    EXPECT_EQ(encode_phrase_bias_words("   ", v, "Moonshine").value(), std::nullopt);
    // At the "c" the longer piece "cd" does not fit, so the single "c" is taken.
    EXPECT_EQ(tokenize_phrase_bias_word("bcb", v), (Ids{3, 5, 3}));
    EXPECT_EQ(tokenize_phrase_bias_word("bz", v), std::nullopt);
    // The longest piece is found past texts that are no piece themselves ("ef", "efg").
    EXPECT_EQ(tokenize_phrase_bias_word("efghe", v), (Ids{8, 7}));
    // "e" matches, but no piece starts at "f". One uncovered rest makes the whole word fail, with
    // no partial ids.
    EXPECT_EQ(tokenize_phrase_bias_word("efg", v), std::nullopt);
    EXPECT_EQ(tokenize_phrase_bias_word("b", PieceVocabulary{}), std::nullopt);
    // A request word far longer than every piece: longest match piece by piece.
    const std::string long_word(200'000, 'b');
    auto ids = tokenize_phrase_bias_word(long_word, v);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->size(), long_word.size());
}

TEST(PhraseBiasEncoding, CharactersWithDelimiterAndUpperCase) {
    const PieceVocabulary v = {{"A", 1}, {"B", 2}, {"C", 3}, {"|", 4}, {"SS", 5}};
    // The double space yields one delimiter, not two.
    EXPECT_EQ(encode_phrase_bias_chars("a b  c", v, "|", true, "wav2vec2-ctc").value(), (Ids{1, 4, 2, 4, 3}));
    // One input character may grow to several letters. The lookup takes "SS" as a whole, as the
    // vocabulary has no "S".
    EXPECT_EQ(encode_phrase_bias_chars("\xC3\x9F", v, "|", true, "wav2vec2-ctc").value(), Ids{5});  // full upper case of ß
    // A character outside the vocabulary is the request's fault; a vocabulary without the word
    // delimiter is the pack's.
    const auto outside = encode_phrase_bias_chars("a", v, "|", false, "wav2vec2-ctc");
    EXPECT_EQ(outside.error().message, "wav2vec2-ctc tokenizer cannot encode phrase-bias character");
    EXPECT_TRUE(outside.error().refused);
    const auto no_delimiter = encode_phrase_bias_chars("a b", PieceVocabulary{{"A", 1}, {"B", 2}}, "|", true, "wav2vec2-ctc");
    EXPECT_EQ(no_delimiter.error().message, "wav2vec2-ctc tokenizer is missing word delimiter token");
    EXPECT_FALSE(no_delimiter.error().refused);
    EXPECT_EQ(encode_phrase_bias_chars(" \t ", v, "|", true, "wav2vec2-ctc").value(), std::nullopt);
}

TEST(PhraseBiasEncoding, BpePlainAndSpacedForms) {
    const std::vector<std::string> tokens = {"a", "b", "\xC4\xA0", "\xC4\xA0" "a", "<|x|>"};
    const std::vector<std::string> merges = {"\xC4\xA0 a"};
    auto t = *build_bpe_tokenizer(tokens, merges, "Whisper", "Whisper");
    // The encoder captures the tokenizer by reference, so t must outlive it.
    BpeTextEncoder enc = [&](std::string_view text) { return encode_with_gguf_bpe_tokenizer(t, text); };
    // The second sequence encodes " ab": the only merge joins the mapped space and "a" into id 3,
    // then "b" follows as 1.
    EXPECT_EQ(encode_phrase_bias_bpe("ab", enc).value(), (TokenSequences{{0, 1}, {3, 1}}));
    EXPECT_EQ(encode_phrase_bias_bpe("<|x|>", enc).value(), (TokenSequences{{4}, {2, 4}}));
    EXPECT_EQ(encode_phrase_bias_bpe("c", enc).error(), "Whisper tokenizer cannot encode BPE piece 'c' from prompt text");
    // Equal forms give a single sequence.
    BpeTextEncoder same = [](std::string_view) -> std::expected<Ids, std::string> { return Ids{9}; };
    EXPECT_EQ(encode_phrase_bias_bpe("x", same).value(), (TokenSequences{{9}}));
}

TEST(PhraseBiasEncoding, WholeListFailsOnTheFirstBadPhrase) {
    const PieceVocabulary v = {{kMark + "hi", 1}};
    PhraseEncoder enc = [&](std::string_view text) { return as_phrase_encoding(encode_phrase_bias_words(text, v, "Moonshine")); };
    auto ok = tokenize_phrase_bias(std::vector<BiasPhrase>{{"hi", 2.0f}, {"hi hi", -1.0f}}, enc);
    // A phrase of two words is one sequence, {1, 1}, and a negative weight is accepted.
    EXPECT_EQ(ok.value(), (std::vector<PhraseBiasEntry>{{{{1}}, 2.0f}, {{{1, 1}}, -1.0f}}));
    // A good phrase before the bad one does not rescue the list. The zero weight in the last case
    // is reported with the message for an empty sequence.
    const struct {
        std::vector<BiasPhrase> phrases;
        std::string text;
    } cases[] = {
        {{{"hi", 1.0f}, {"  ", 1.0f}}, "tokenizer cannot encode phrase-bias entries"},
        {{{"hi", 1.0f}, {"hi yo", 1.0f}}, "Moonshine tokenizer cannot encode phrase-bias word"},
        {{{"hi", 0.0f}}, "tokenizer produced an empty phrase-bias token sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenize_phrase_bias(c.phrases, enc).error().to_string(), c.text);
}

}  // namespace
}  // namespace vestral::decoding
