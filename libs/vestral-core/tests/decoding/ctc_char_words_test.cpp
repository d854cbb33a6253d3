// The character CTC vocabulary: the word flush, timed words from spans, spelling words, and words
// placed by forced alignment on hand-built emissions.
#include <gtest/gtest.h>

#include <cmath>

#include "char_vocabulary_fixture.h"
#include "decoding/ctc_char_words.h"
#include "decoding/ctc_word_alignment.h"

namespace vestral::decoding {
namespace {

using test::char_id;
using test::char_ids;
using test::char_letter_ids;
using test::char_letters;

// Flushing turns the pending text into one timed word. The confidence is the sum divided by the
// count, capped at 1: 1.8 / 2 gives 0.9, and 2.6 / 2 = 1.3 gives 1.0. A count of zero gives no
// confidence, not a division by zero.
TEST(CtcCharWords, AFlushedWordIsTrimmedWithItsEndAndConfidenceBounded) {
    struct Case {
        float sum;
        std::uint64_t count;
        std::optional<float> confidence;
    } cases[] = {{1.8f, 2, 0.9f}, {2.6f, 2, 1.0f}, {0.5f, 0, std::nullopt}};
    for (const Case& c : cases) {
        std::vector<config::WordTimestamp> words;
        PendingCtcWord word{"  ab ", 1.5f, 1.2f, c.sum, c.count};
        flush_ctc_char_word(words, word);
        ASSERT_EQ(words.size(), 1u);
        EXPECT_EQ(words[0].word, "ab");
        EXPECT_EQ(words[0].start, 1.5f);
        // The pending end, 1.2, lies before the start, 1.5, so it is raised to the start and the
        // word never has a negative length.
        EXPECT_EQ(words[0].end, 1.5f);
        EXPECT_EQ(words[0].confidence, c.confidence);
        // The pending word is emptied so that the next one can be gathered in the same object.
        EXPECT_TRUE(word.text.empty());
        EXPECT_EQ(word.confidence_count, 0u);
    }
    std::vector<config::WordTimestamp> words;
    // A NaN end also falls back to the start.
    PendingCtcWord unending{"c", 2.0f, std::nanf(""), 0, 0};
    flush_ctc_char_word(words, unending);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].end, 2.0f);
    words.clear();
    // Text that trims to nothing adds no word, and the pending confidence count is left as it was,
    // not reset.
    PendingCtcWord blank{"  ", 0, 0, 0.7f, 3};
    flush_ctc_char_word(words, blank);
    EXPECT_TRUE(words.empty());
    EXPECT_EQ(blank.confidence_count, 3u);
}

// A frame lasts duration / frame count seconds. With 2 s over 100 frames that is 0.02 s, so frames
// 10 to 12 become 0.20 to 0.24 s.
TEST(CtcCharWords, WordsAreTimedInProportionToTheFrames) {
    using Span = CtcTokenSpan;
    auto words = group_ctc_char_words(char_letters(), std::vector<Span>{{10, 12, char_id('A'), 0.5f}}, 2.0f, 100);
    ASSERT_TRUE(words);
    ASSERT_EQ(words->size(), 1u);
    EXPECT_EQ((*words)[0].word, "A");
    EXPECT_FLOAT_EQ((*words)[0].start, 0.2f);
    EXPECT_FLOAT_EQ((*words)[0].end, 0.24f);
    EXPECT_EQ((*words)[0].confidence, 0.5f);

    // Leading and repeated delimiters must not yield empty words, and the blank, id 0, adds no
    // text. The last span runs to frame 130 of 100, past the end of the audio.
    const std::vector<Span> two{{0, 1, char_id('|'), 1}, {1, 2, char_id('H'), 1}, {2, 3, char_id('I'), 1}, {3, 4, char_id('|'), 1},
                                {4, 5, char_id('|'), 1}, {5, 7, 0, 1},       {7, 130, char_id('O'), 1}};
    auto timed = group_ctc_char_words(char_letters(), two, 1.0f, 100);
    ASSERT_TRUE(timed);
    ASSERT_EQ(timed->size(), 2u);
    EXPECT_EQ((*timed)[0].word, "HI");
    EXPECT_EQ((*timed)[1].word, "O");
    EXPECT_FLOAT_EQ((*timed)[1].end, 1.0f);  // the end frame is clamped to the frame count

    // Without a usable duration or frame count no time can be computed, so the result is an empty
    // list and not an error.
    for (auto [duration, frames] : {std::pair{std::nanf(""), std::uint64_t{100}}, {1.0f, std::uint64_t{0}}}) {
        auto none = group_ctc_char_words(char_letters(), two, duration, frames);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
    }
    // The vocabulary holds 5 special tokens, 26 letters and the apostrophe, 32 in all, so 40 lies
    // outside it.
    auto bad = group_ctc_char_words(char_letters(), std::vector<Span>{{0, 1, 40, 1}}, 1.0f, 10);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "token id 40 out of range (vocab 32)");
}

// Letters are folded to the case the vocabulary has: "Hello" is spelled in capitals here, and
// "AbBa" in small letters as 2, 3, 3, 2. One character without an entry refuses the whole word,
// since a partial spelling would align the wrong sounds.
TEST(CtcCharWords, AWordIsSpelledInTheVocabularysCaseOrNotAtAll) {
    const PieceVocabulary lower{{"<pad>", 0}, {"|", 1}, {"a", 2}, {"b", 3}};
    struct Case {
        std::string word;
        const PieceVocabulary* vocabulary;
        std::optional<std::vector<std::uint32_t>> spelled;
    } cases[] = {
        {"Hello", &char_letter_ids(), char_ids("HELLO")},
        {"DON'T", &char_letter_ids(), char_ids("DON'T")},
        {"AbBa", &lower, std::vector<std::uint32_t>{2, 3, 3, 2}},
        {"42", &char_letter_ids(), std::nullopt},
        {"caf\xC3\xA9", &char_letter_ids(), std::nullopt},
        {"a|b", &lower, std::nullopt},  // the delimiter is no letter of a word
        {"", &char_letter_ids(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(spell_ctc_char_word(c.word, *c.vocabulary), c.spelled) << c.word;
}

// Rows of the letters' width where frame f puts its mass on `path[f]` ('_' the blank).
struct PathRows {
    std::vector<float> values;
    // Views into values, which must therefore not be resized once these are made.
    std::vector<std::span<const float>> rows;
    explicit PathRows(std::string_view path) {
        const std::size_t width = char_letters().size();
        // Logs of probabilities: 0.97 for the chosen token and 0.001 for the other 31, which adds
        // up to about 1.
        values.assign(path.size() * width, std::log(0.001f));
        for (std::size_t f = 0; f < path.size(); ++f) values[f * width + (path[f] == '_' ? 0 : char_id(path[f]))] = std::log(0.97f);
        for (std::size_t f = 0; f < path.size(); ++f) rows.emplace_back(values.data() + f * width, width);
    }
};

TEST(CtcWordAlignment, WordsThatCannotBeSpelledGetNoSpanAndTheRestTheirFrames) {
    // 18 frames over 1.8 s: 0.1 s a frame.
    const PathRows rows("__HH_I|||__YYO____");
    const CtcCharVocabulary vocabulary{char_letters(), char_letter_ids(), 0};
    const std::vector<AlignmentWord> words{{"Hi,", "Hi"}, {"42", "42"}, {"yo!", "yo"}};
    auto aligned = align_ctc_char_words(words, vocabulary, rows.rows, 1.8f);
    ASSERT_TRUE(aligned) << aligned.error().to_string();
    ASSERT_EQ(aligned->size(), 3u);
    ASSERT_TRUE((*aligned)[0]);
    EXPECT_FALSE((*aligned)[1]);
    ASSERT_TRUE((*aligned)[2]);
    EXPECT_FLOAT_EQ((*aligned)[0]->start, 0.2f);
    EXPECT_FLOAT_EQ((*aligned)[0]->end, 0.6f);
    EXPECT_FLOAT_EQ((*aligned)[2]->start, 1.1f);
    EXPECT_FLOAT_EQ((*aligned)[2]->end, 1.4f);
    ASSERT_TRUE((*aligned)[0]->confidence);
    EXPECT_NEAR(*(*aligned)[0]->confidence, 0.97f, 1e-3f);

    // Nothing to spell, or no delimiter to tell words apart: nothing placed, nothing run.
    auto digits = align_ctc_char_words(std::vector<AlignmentWord>{{"42", "42"}}, vocabulary, {}, 0.0f);
    ASSERT_TRUE(digits);
    EXPECT_EQ(*digits, WordAlignment(1));
    const PieceVocabulary no_delimiter{{"<pad>", 0}, {"H", 1}, {"I", 2}};
    const std::vector<std::string> tokens{"<pad>", "H", "I"};
    auto unsplit = align_ctc_char_words(std::vector<AlignmentWord>{{"hi", "hi"}}, {tokens, no_delimiter, 0}, rows.rows, 1.8f);
    ASSERT_TRUE(unsplit);
    EXPECT_EQ(*unsplit, WordAlignment(1));

    // H I | Y O needs at least one frame per token, and 5 tokens do not fit in 3 frames.
    const PathRows three("HIY");
    auto refused = align_ctc_char_words(words, vocabulary, three.rows, 0.3f);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "the audio is too short to align 5 tokens in 3 frames");
}

// A word keeps its written form for output and a core for spelling: outer punctuation is stripped
// and a curly apostrophe becomes a plain one. Pieces with nothing but punctuation are dropped. The
// two Chinese characters become words of their own, though no space parts them, while the Latin
// letters after them stay together.
TEST(AlignmentWords, TextSplitsIntoWordsWithTheirCores) {
    using W = std::vector<AlignmentWord>;
    struct Case {
        std::string text;
        W words;
    } cases[] = {
        {"Hello, world.", W{{"Hello,", "Hello"}, {"world.", "world"}}},
        {"  don\xE2\x80\x99t  stop ", W{{"don\xE2\x80\x99t", "don't"}, {"stop", "stop"}}},
        {"... !! \xE2\x80\x94 ''", W{}},
        {"x 42!", W{{"x", "x"}, {"42!", "42"}}},
        {"\xE4\xBD\xA0\xE5\xA5\xBDok", W{{"\xE4\xBD\xA0", "\xE4\xBD\xA0"}, {"\xE5\xA5\xBD", "\xE5\xA5\xBD"}, {"ok", "ok"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(alignment_words(c.text), c.words) << c.text;
}

// Unplaced words divide their gap by length. "c" and "dd" share 2 to 5 s as 1 to 2, so "c" gets 2
// to 3 and "dd" 3 to 5. At the edges the given bounds, 0.5 and 8, stand in for a missing
// neighbour.
TEST(AlignmentWords, UnplacedWordsShareTheGapBetweenTheirPlacedNeighbours) {
    const std::vector<AlignmentWord> words{{"a", "a"}, {"bb", "bb"}, {"c", "c"}, {"dd", "dd"}, {"e", "e"}};
    const WordAlignment placed{std::nullopt, AlignedWordSpan{1.0f, 2.0f, 0.5f}, std::nullopt, std::nullopt, AlignedWordSpan{5.0f, 6.0f, {}}};
    const auto timed = fill_unaligned_words(words, placed, 0.5f, 8.0f);
    ASSERT_EQ(timed.size(), 5u);
    const std::pair<float, float> expected[] = {{0.5f, 1.0f}, {1.0f, 2.0f}, {2.0f, 3.0f}, {3.0f, 5.0f}, {5.0f, 6.0f}};
    for (std::size_t i = 0; i < timed.size(); ++i) {
        EXPECT_EQ(timed[i].word, words[i].written) << i;
        EXPECT_FLOAT_EQ(timed[i].start, expected[i].first) << i;
        EXPECT_FLOAT_EQ(timed[i].end, expected[i].second) << i;
    }
    EXPECT_EQ(timed[1].confidence, 0.5f);
    // A time that was filled in, not aligned, carries no confidence.
    EXPECT_FALSE(timed[2].confidence);

    // With nothing placed, the words share the whole range: 7 letters over 7 s give 1 s a letter,
    // so "bb" starts at 1.
    const auto none = fill_unaligned_words(words, WordAlignment(5), 0.0f, 7.0f);
    EXPECT_FLOAT_EQ(none.front().start, 0.0f);
    EXPECT_FLOAT_EQ(none[1].start, 1.0f);
    EXPECT_FLOAT_EQ(none.back().end, 7.0f);
}

}  // namespace
}  // namespace vestral::decoding
