// Token ids to text in both assemblies, the pack's token table, and the word timings of the
// emissions' frames.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/xasr_zipformer/tokenizer/token_text.h"

namespace vestral::models::xasr_zipformer {
namespace {

// A piece's leading U+2581 asks for a blank, and the neighbouring characters decide whether it is
// written: ids 1, 2, 3, 4 give "Hello world,!", where the mark in piece 4 is dropped because "!"
// closes.
TEST(XasrTokenText, BlanksBetweenWordsAndNoneBeforeClosingMarksOrBetweenCjk) {
    XasrTokenTable table{{"<blk>", "\u2581Hello", "\u2581world", ",", "\u2581!", "\u2581\u4f60", "\u2581\u597d", "\u2581ok",
                          "(", "\u2581a", "a", "\u2581(", "\u2581\u2581b", "<unk>", "<", "\u2581"},
                         0};
    // Each run starts from a fresh state, so no pending blank leaks between cases. The append
    // returns an error text when it fails and nothing on success, hence EXPECT_FALSE.
    auto run = [&](std::initializer_list<uint32_t> ids) {
        XasrTokenTextState state;
        for (uint32_t id : ids) EXPECT_FALSE(append_xasr_token_text(state, table, id));
        return state;
    };
    EXPECT_EQ(run({1, 2, 3, 4}).text, "Hello world,!");
    EXPECT_EQ(run({5, 6}).text, "\u4f60\u597d");
    // One CJK neighbour is not enough to drop the blank; both sides must be CJK, as in the case
    // above.
    EXPECT_EQ(run({5, 7}).text, "\u4f60 ok");
    EXPECT_EQ(run({8, 9}).text, "(a");
    EXPECT_EQ(run({10, 11}).text, "a (");
    EXPECT_EQ(run({10, 12}).text, "a  b");
    // The unknown piece and the blank id add no text, while a lone "<" is ordinary text and is
    // kept.
    EXPECT_EQ(run({13, 0}).text, "");
    EXPECT_EQ(run({14}).text, "<");
    // A bare mark at the end is held as a count, not written, since the next piece decides whether
    // it becomes a blank.
    auto pending = run({10, 15});
    EXPECT_EQ(pending.text, "a");
    EXPECT_EQ(pending.pending_blanks, 1u);
    // The table has 16 pieces, so 15 is the last valid id; a refused id leaves the text gathered
    // so far as it was.
    XasrTokenTextState state = run({10});
    EXPECT_EQ(append_xasr_token_text(state, table, 16), "xasr-zipformer token id 16 out of range (vocab 16)");
    EXPECT_EQ(state.text, "a");
}

// A word started between two pieces is one blank where a blank belongs: none before the first
// character, none more after a mark already pending or before a piece's own mark, none between
// CJK characters or before a closing mark.
TEST(XasrTokenText, AStartedWordTakesOneBlankWhereABlankBelongs) {
    const XasrTokenTable table{{"<blk>", "hello", "world", "\u2581", "\u4f60", "\u597d", "!", "\u2581world", "\u2581\u2581world"}, 0};
    struct Case {
        std::vector<std::uint32_t> before, after;
        std::string text;
    };
    // In the last two cases, a piece with two marks of its own still gives two blanks, not three,
    // and the blank id 0 does not use up the started word.
    const std::vector<Case> cases{{{1}, {2}, "hello world"},  {{}, {2}, "world"},     {{1, 3}, {2}, "hello world"},
                                  {{4}, {5}, "\u4f60\u597d"}, {{1}, {6}, "hello!"},       {{1}, {7}, "hello world"},
                                  {{1}, {8}, "hello  world"}, {{1}, {0, 2}, "hello world"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        XasrTokenTextState state;
        for (std::uint32_t id : c.before) EXPECT_FALSE(append_xasr_token_text(state, table, id));
        start_xasr_word(state);
        for (std::uint32_t id : c.after) EXPECT_FALSE(append_xasr_token_text(state, table, id));
        EXPECT_EQ(state.text, c.text);
    }
}

TEST(XasrTokenText, TheUtteranceTextFollowsTheSameSpacing) {
    const XasrTokenTable table{{"<blk>", "\u2581Hello", "\u2581world", "!", "\u2581\u4f60", "\u2581\u597d", "\u2581ok", "<unk>", "\u2581\u2581\u2581x"}, 0};
    auto text = [&](std::vector<std::uint32_t> ids) { return xasr_tokens_to_text(table, ids).value(); };
    EXPECT_EQ(text({1, 2, 3}), "Hello world!");
    EXPECT_EQ(text({4, 5, 6, 7, 0}), "\u4f60\u597d ok");
    EXPECT_EQ(text({1, 8}), "Hello   x");
    // One bad id fails the whole call, and the text of the valid id before it is not returned.
    EXPECT_EQ(xasr_tokens_to_text(table, std::vector<std::uint32_t>{1, 9}).error(), "xasr-zipformer token id 9 out of range (vocab 9)");
}

TEST(XasrTokenText, TheTableComesFromThePack) {
    ggml_runtime::GgufMetadata m;
    EXPECT_EQ(load_xasr_token_table(m, 0).error(), "xasr-zipformer pack missing tokenizer.ggml.tokens");
    m.values["tokenizer.ggml.tokens"] = ggml_runtime::GgufMetadataValue{std::vector<std::string>{}};
    // Blank id 0 is out of range for an empty vocab too, so this also fixes the order: emptiness
    // is reported first.
    EXPECT_EQ(load_xasr_token_table(m, 0).error(), "xasr-zipformer tokenizer vocab is empty");
    m.values["tokenizer.ggml.tokens"] = ggml_runtime::GgufMetadataValue{std::vector<std::string>{"<blk>", "a"}};
    EXPECT_EQ(load_xasr_token_table(m, 2).error(), "xasr-zipformer blank id 2 out of range for vocab 2");
    auto table = load_xasr_token_table(m, 1);
    ASSERT_TRUE(table);
    // A lower bound: two string records, before whatever the texts themselves add.
    EXPECT_GE(quote_xasr_token_table(*table).value(), 2 * sizeof(std::string));
}

// With 100 frames over 4 s a frame lasts 0.04 s, so frame 99 starts "hi" at 3.96 s, and frame 150
// would be 6 s but is held to 4 s. The unknown token at frame 10 makes no word.
TEST(XasrTokenTimings, FramesShareTheDurationAndWordsStayInsideTheAudio) {
    const XasrTokenTable table{{"<blk>", "\u2581hi", "\u2581there", "<unk>"}, 0};
    const std::vector<std::uint32_t> ids{1, 3, 2};
    const std::vector<std::uint64_t> frames{99, 10, 150};
    auto words = xasr_token_timings(table, ids, frames, {}, 100, 4.0f);
    ASSERT_TRUE(words) << words.error();
    ASSERT_EQ(words->size(), 2u);
    EXPECT_EQ((*words)[0].word, "hi");
    EXPECT_FLOAT_EQ((*words)[0].start, 3.96f);
    EXPECT_FLOAT_EQ((*words)[0].end, 4.0f);
    EXPECT_FLOAT_EQ((*words)[1].start, 4.0f);
    // No probabilities were passed, which is accepted and leaves the confidence unset; a list of
    // the wrong length is refused below.
    EXPECT_FALSE((*words)[0].confidence);
    EXPECT_EQ(xasr_token_timings(table, ids, std::vector<std::uint64_t>{1, 2}, {}, 100, 4.0f).error(),
              "xasr-zipformer emission alignment mismatch: 3 tokens vs 2 frames");
    EXPECT_EQ(xasr_token_timings(table, ids, frames, std::vector<float>{0.5f}, 100, 4.0f).error(),
              "xasr-zipformer emission probability mismatch: 3 tokens vs 1 probabilities");
    // Without a usable duration or frame count no frame can be placed in time, and the result is
    // an empty list, not an error.
    EXPECT_TRUE(xasr_token_timings(table, ids, frames, {}, 100, std::numeric_limits<float>::quiet_NaN())->empty());
    EXPECT_TRUE(xasr_token_timings(table, ids, frames, {}, 0, 4.0f)->empty());

    const std::vector<float> probabilities{0.9f, 0.5f, 0.8f};
    // The frames span the audio plus its appended silence: (3.5 + 0.8) / 100 is 0.043 s a frame,
    // so frame 99 falls at about 4.26 s. Both words lie past the real end and are still kept.
    auto transcript = assemble_xasr_transcript(table, ids, frames, probabilities, 100, "hi there", true, 3.5f);
    ASSERT_TRUE(transcript);
    ASSERT_EQ(transcript->words.size(), 2u);
    EXPECT_FLOAT_EQ(transcript->words[0].end, 3.5f);  // 4.26 s past the 0.8 s of appended silence, clamped
    // The 0.5 of the unknown token that follows "hi" does not lower the word's confidence.
    EXPECT_EQ(transcript->words[0].confidence, 0.9f);
    // With the flag off the same emissions still assemble, but without word timings.
    EXPECT_TRUE(assemble_xasr_transcript(table, ids, frames, probabilities, 100, "hi there", false, 3.5f)->words.empty());
}

}  // namespace
}  // namespace vestral::models::xasr_zipformer
