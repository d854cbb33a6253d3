/*
 * Checks how decoded tokens become words with start, end and confidence. The seq2seq functions
 * decode longer and longer id prefixes, take what each step adds as that token's piece, cut the
 * pieces into words and set boundaries midway between the words' anchor times. Most cases replace
 * the tokenizer by a list of prefix texts, while the split-character test uses a real byte-level
 * one. The last test covers assemble_timed_words, whose pieces bring their own times and mark word
 * starts with U+2581.
 */
#include "decoding/word_timestamps.h"

#include <gtest/gtest.h>

#include <limits>

#include "decoding/gguf_bpe_tokenizer.h"
#include "decoding/timed_words.h"

namespace vestral::decoding {
namespace {

using config::WordTimestamp;
using Words = std::vector<WordTimestamp>;

// Decodes a prefix of k ids as texts[k - 1].
PrefixTextDecoder by_prefix(std::vector<std::string> texts) {
    // The closure owns the texts. It looks only at the number of ids, which must be between 1 and
    // the number of texts; an empty span would make the index wrap.
    return [texts = std::move(texts)](std::span<const std::uint32_t> ids) -> std::expected<std::string, std::string> {
        return texts[ids.size() - 1];
    };
}

// Runs the evenly spread variant on the given prefix texts. A decode error fails the calling test
// and yields an empty list.
Words spread(std::vector<std::string> texts, float start, float end, std::vector<float> probs = {},
             DecodeTextRule rule = DecodeTextRule::KeepText) {
    // Sized before the next statement moves texts away. The value 7 is arbitrary, as by_prefix
    // ignores it.
    std::vector<std::uint32_t> ids(texts.size(), 7);
    auto r = assign_seq2seq_word_timestamps(ids, probs, start, end, rule, by_prefix(std::move(texts)));
    EXPECT_TRUE(r);
    return r.value_or(Words{});
}

void expect_words(const Words& got, const Words& want) {
    // Guards the indexing below. A fatal assertion leaves only this helper, and the calling test
    // goes on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].word, want[i].word);
        EXPECT_FLOAT_EQ(got[i].start, want[i].start) << want[i].word;
        EXPECT_FLOAT_EQ(got[i].end, want[i].end) << want[i].word;
        // Must be fatal: the comparison below dereferences both confidences once one is known to
        // be present.
        ASSERT_EQ(got[i].confidence.has_value(), want[i].confidence.has_value()) << want[i].word;
        if (want[i].confidence) {
            EXPECT_FLOAT_EQ(*got[i].confidence, *want[i].confidence);
        }
    }
}

std::vector<std::string> word_texts(const Words& w) {
    std::vector<std::string> out;
    for (const auto& x : w) out.push_back(x.word);
    return out;
}

TEST(Seq2SeqWordTimestamps, SpreadTimesAndMidpointBounds) {
    // Each token gets an equal share of the segment and is anchored at its middle: 0.5 and 1.5
    // here, so the words meet at 1. The first word starts at the segment's start and the last ends
    // at its end.
    auto w = spread({" Hello", " Hello world"}, 0, 2, {0.5f, 0.9f});
    EXPECT_EQ(w, (Words{{"Hello", 0, 1, 0.5f}, {"world", 1, 2, 0.9f}}));
    // A single word spans the segment; a reversed segment collapses to its start.
    EXPECT_EQ(spread({"one"}, 1, 3), (Words{{"one", 1, 3, std::nullopt}}));
    EXPECT_EQ(spread({"a", "a b"}, 2, 1), (Words{{"a", 2, 2, std::nullopt}, {"b", 2, 2, std::nullopt}}));
    // A negative start is raised to 0, and a NaN end leaves the word with no length instead of
    // spreading into the times.
    EXPECT_EQ(spread({"a"}, -1, std::numeric_limits<float>::quiet_NaN()), (Words{{"a", 0, 0, std::nullopt}}));
    // Probabilities shorter than the ids: later words have no confidence.
    expect_words(spread({"a", "a b", "a b c"}, 0, 3, {0.3f}), {{"a", 0, 1, 0.3f}, {"b", 1, 2, std::nullopt}, {"c", 2, 3, std::nullopt}});
    EXPECT_TRUE(spread({}, 0, 1).empty());
}

TEST(Seq2SeqWordTimestamps, AnchorIsTheMeanTimeOfTheWordsTokens) {
    // The fields are confidence, id and time. "abcd" covers three tokens at 0.2, 0.4 and 0.6,
    // whose mean is 0.4; its confidence averages 0.2 and 0.6.
    const std::vector<TimedToken> tokens = {{0.2f, 1, 0.2f}, {std::nullopt, 2, 0.4f}, {0.6f, 3, 0.6f}, {std::nullopt, 4, 5.0f}};
    auto r = build_seq2seq_word_timestamps(tokens, 0, 1, DecodeTextRule::KeepText, by_prefix({"ab", "abc", "abcd", "abcd e"}));
    ASSERT_TRUE(r);
    // Anchors 0.4 and 1.0 (5.0 clamped): bounds split at 0.7; confidence averages the present ones.
    expect_words(*r, {{"abcd", 0.0f, 0.7f, 0.4f}, {"e", 0.7f, 1.0f, std::nullopt}});
}

TEST(Seq2SeqWordTimestamps, WordCutting) {
    // Chinese characters are words of their own, even beside Latin letters. Punctuation joins the
    // word before it unless a space comes between, as in "hi ,". In the "cat" row the common
    // prefix is "c", so the second token adds "ut x" to the "cat" already collected, giving
    // "catut" and "x".
    const struct {
        std::vector<std::string> texts;
        std::vector<std::string> words;
    } cases[] = {
        {{"\xE4\xBD\xA0", "\xE4\xBD\xA0\xE5\xA5\xBD"}, {"\xE4\xBD\xA0", "\xE5\xA5\xBD"}},
        {{"A", "A\xE4\xBD\xA0"}, {"A", "\xE4\xBD\xA0"}},
        {{"\xE4\xBD\xA0", "\xE4\xBD\xA0" "A"}, {"\xE4\xBD\xA0", "A"}},
        {{"\xE4\xBD\xA0", "\xE4\xBD\xA0,"}, {"\xE4\xBD\xA0,"}},
        {{"don't", "don't,"}, {"don't,"}},
        {{"hi", "hi ,"}, {"hi", ","}},
        // Not an extension: only the part after the common prefix belongs to the new token.
        {{"cat", "cut x"}, {"catut", "x"}},
        // Tokens that add nothing leave no piece.
        {{"", "a", "a"}, {"a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(word_texts(spread(c.texts, 0, 4)), c.words) << c.texts.back();
}

// Byte-level tokens that each hold part of a character: the character is one word, timed by the
// token that completes it, and no replacement character becomes a word of its own.
TEST(Seq2SeqWordTimestamps, ACharacterSplitAcrossTokensIsOneWord) {
    // The vocabulary of a byte-level tokenizer spells raw bytes as printable characters, so the
    // partial UTF-8 sequences below must be mapped before they can be entries.
    auto mapped = [](std::string_view bytes) {
        std::string out;
        gpt2_bytes_to_unicode(bytes, out);
        return out;
    };
    // 你 is E4 BD A0, 好 E5 A5 BD, the emoji F0 9F 98 80.
    const std::vector<std::string> vocab = {mapped("\xE4\xBD"), mapped("\xA0"), mapped("\xE5\xA5\xBD"), mapped(" ok"),
                                            mapped("\xF0"), mapped("\x9F\x98"), mapped("\x80")};
    auto tokenizer = build_bpe_tokenizer(vocab, std::vector<std::string>{"a b"}, "L", "L");
    ASSERT_TRUE(tokenizer);
    // Holds the tokenizer by reference, so it must not outlive it, and turns the tokenizer's error
    // into the plain string that the word functions pass on.
    const PrefixTextDecoder decode = [&](std::span<const std::uint32_t> ids) -> std::expected<std::string, std::string> {
        auto text = decode_bpe_token_ids(*tokenizer, {}, ids);
        if (!text) return std::unexpected(text.error().to_string());
        return std::move(*text);
    };
    const struct {
        std::vector<std::uint32_t> ids;
        Words words;
    } cases[] = {
        {{0, 1, 2}, {{"\xE4\xBD\xA0", 0.0f, 2.0f, std::nullopt}, {"\xE5\xA5\xBD", 2.0f, 3.0f, std::nullopt}}},
        {{3, 4, 5, 6}, {{"ok\xF0\x9F\x98\x80", 0.0f, 4.0f, std::nullopt}}},
        {{4, 5, 6, 0, 1}, {{"\xF0\x9F\x98\x80", 0.0f, 3.5f, std::nullopt}, {"\xE4\xBD\xA0", 3.5f, 5.0f, std::nullopt}}},
        // A part that is never completed stays in the text, with the token that shows it.
        {{0, 3}, {{"\xEF\xBF\xBD", 0.0f, 1.5f, std::nullopt}, {"ok", 1.5f, 2.0f, std::nullopt}}},
        {{2, 0}, {{"\xE5\xA5\xBD\xEF\xBF\xBD", 0.0f, 2.0f, std::nullopt}}},
    };
    for (const auto& c : cases) {
        // The segment is as long as the number of ids, so token k is anchored at k + 0.5. For ids
        // 0, 1, 2 the first character is completed by token 1 at 1.5 and the next sits at 2.5,
        // which puts the boundary at 2.
        auto words = assign_seq2seq_word_timestamps(c.ids, {}, 0, static_cast<float>(c.ids.size()), DecodeTextRule::KeepText, decode);
        ASSERT_TRUE(words);
        SCOPED_TRACE(c.ids.size());
        expect_words(*words, c.words);
    }
}

TEST(Seq2SeqWordTimestamps, AsrTextMarkerSkipsTheHeader) {
    const std::vector<std::string> texts = {"language", "language English", "language English<asr_text>Hi", "language English<asr_text>Hi there"};
    // The first two prefixes have no marker yet and contribute no word; the third adds only what
    // follows it. Under KeepText, below, the marker stays glued inside a word.
    EXPECT_EQ(word_texts(spread(texts, 0, 4, {}, DecodeTextRule::AfterAsrTextMarker)), (std::vector<std::string>{"Hi", "there"}));
    EXPECT_EQ(word_texts(spread(texts, 0, 4)), (std::vector<std::string>{"language", "English<asr_text>Hi", "there"}));
}

TEST(Seq2SeqWordTimestamps, DecodeErrorsPassThrough) {
    const std::vector<std::uint32_t> ids = {1, 2};
    // The first prefix decodes and the second fails: the word already found is not returned, only
    // the error with its text unchanged.
    PrefixTextDecoder failing = [](std::span<const std::uint32_t> ids) -> std::expected<std::string, std::string> {
        if (ids.size() == 2) return std::unexpected(std::string("id 2 is not in vocab"));
        return std::string("a");
    };
    EXPECT_EQ(assign_seq2seq_word_timestamps(ids, {}, 0, 1, DecodeTextRule::KeepText, failing).error(), "id 2 is not in vocab");
}

TEST(TimedWords, Examples) {
    const std::string m = "\xE2\x96\x81";
    const std::string hel = m + "hel", world = m + "world", abc = "a" + m + "bc", two = "x" + m + "mid" + m + "y";
    auto words = [](std::vector<TimedSentencePiece> p) { return assemble_timed_words(p); };
    // The fields are confidence, piece, start and end. "lo" has no marker and extends "hel", so
    // the word runs from 0.0 to 0.4 and keeps 0.8, the one confidence present.
    expect_words(words({{0.8f, hel, 0.0f, 0.2f}, {std::nullopt, "lo", 0.2f, 0.4f}, {0.4f, world, 0.5f, 0.9f}}),
                 {{"hello", 0.0f, 0.4f, 0.8f}, {"world", 0.5f, 0.9f, 0.4f}});
    // A marker inside a piece splits its time by character count, leaving out the marker: "a" is
    // one of three characters, so it takes 0.1 of the 0.3 seconds.
    auto split = words({{std::nullopt, abc, 1.0f, 1.3f}});
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].word, "a");
    EXPECT_FLOAT_EQ(split[0].end, 1.1f);
    EXPECT_FLOAT_EQ(split[1].start, 1.1f);
    EXPECT_FLOAT_EQ(split[1].end, 1.3f);
    // An end before the start is raised to the start, so a word never has negative length.
    EXPECT_EQ(words({{std::nullopt, "ab", 2.0f, 1.0f}}), (Words{{"ab", 2.0f, 2.0f, std::nullopt}}));
    EXPECT_EQ(words({{std::nullopt, two, 0.0f, 0.5f}}).size(), 3u);  // a whole word in the middle
    EXPECT_TRUE(words({}).empty());
    // Pieces made only of markers produce no empty words.
    EXPECT_TRUE(words({{std::nullopt, m, 0, 1}, {std::nullopt, m + m, 1, 2}}).empty());
    // A marker-only piece closes the word before it.
    EXPECT_EQ(word_texts(words({{std::nullopt, "a", 0, 1}, {std::nullopt, m, 1, 2}, {std::nullopt, "b", 2, 3}})),
              (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vestral::decoding
