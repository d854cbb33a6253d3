// The forced aligner's request rules without its network: the words' pieces and the Japanese and
// Korean refusal, the timestamp grid, the prompt with its <timestamp> positions and its context
// limit, and the repair of times that run backwards.
#include <gtest/gtest.h>

#include "models/qwen/forced_aligner_prompt.h"
#include "models/qwen/forced_aligner_timestamps.h"
#include "tokenizer_fixture.h"

namespace vestral::models::qwen {
namespace {

// A grid of 10 × 80 ms and a context of 64 tokens are small enough for the limit tests to work out
// by hand. The audio token ids come from the tokenizer fixture, so the prompt test can name them
// directly.
ForcedAlignerConfig grid_config() {
    ForcedAlignerConfig c;
    c.sample_rate_hz = 16000;
    c.classify_num = 10;
    c.timestamp_segment_time_ms = 80;
    c.max_positions = 64;
    c.audio_start_token_id = test::kAudioStart, c.audio_end_token_id = test::kAudioEnd, c.audio_pad_token_id = test::kAudioPad;
    c.timestamp_token_id = 151705;
    return c;
}

TEST(ForcedAlignerPieces, KeepsLettersNumbersApostrophesAndSplitsCjk) {
    const auto words = decoding::alignment_words("Don't stop, 42! 你好 ...");
    auto pieces = forced_aligner_pieces(words, "en");
    ASSERT_TRUE(pieces) << pieces.error().to_string();
    EXPECT_EQ(pieces->pieces, (std::vector<std::string>{"Don't", "stop", "42", "你", "好"}));
    // The two Chinese characters belong to words 3 and 4, so they already count as separate words
    // rather than two pieces of one. The trailing dots yield no piece.
    EXPECT_EQ(pieces->word_of_piece, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(ForcedAlignerPieces, RefusesJapaneseAndKoreanAndEmptyText) {
    const auto words = decoding::alignment_words("hello");
    // The text is plain English, so the language argument alone causes the refusal, whether given
    // as a code or as a full name.
    for (std::string_view language : {"ja", "ko", "Japanese"}) {
        auto refused = forced_aligner_pieces(words, language);
        ASSERT_FALSE(refused) << language;
        EXPECT_EQ(refused.error().to_string(),
                  "qwen3-forced-aligner text processing failed: qwen3-forced-aligner word tokenizer does not yet support Japanese or Korean "
                  "text (the reference routes those through nagisa/soynlp, which have not been ported)");
    }
    // Sharing a first letter with "ja" is not enough to be refused.
    EXPECT_TRUE(forced_aligner_pieces(words, "jv"));
    auto empty = forced_aligner_pieces({}, std::nullopt);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(std::holds_alternative<ForcedAlignerError::EmptyTranscript>(empty.error().kind));
}

TEST(ForcedAlignerGrid, AudioPastClassesTimesSegmentIsRefused) {
    const ForcedAlignerConfig c = grid_config();  // 10 × 80 ms = 0.8 s
    // At 16000 Hz, 12800 samples last exactly 0.8 s, so the limit itself is still accepted.
    EXPECT_TRUE(check_forced_aligner_grid(c, 12800));
    // One sample more is 0.8000625 s. The message rounds that to 0.800s, which is why both
    // durations in it look equal although the audio is too long.
    auto refused = check_forced_aligner_grid(c, 12801);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "qwen3-forced-aligner audio is 0.800s which exceeds the timestamp grid of 0.800s (10 bins x 80ms); split the audio rather than "
              "wrapping timestamps");
}

TEST(ForcedAlignerPrompt, AudioThenEachPieceAndTwoTimestamps) {
    auto tokenizer = load_qwen3_asr_tokenizer(test::qwen_tokenizer_metadata());
    ASSERT_TRUE(tokenizer) << tokenizer.error();
    const ForcedAlignerConfig c = grid_config();
    const std::vector<std::string> pieces{"ab", "c"};
    auto prompt = build_forced_aligner_prompt(c, *tokenizer, 3, pieces);
    ASSERT_TRUE(prompt) << prompt.error().to_string();
    const std::uint32_t ts = c.timestamp_token_id;
    // The start token, three pads and the end token fill positions 0 to 4. "ab" takes 5 and 6, its
    // timestamps 7 and 8, then "c" takes 9 and its timestamps 10 and 11. The audio span starts at
    // 1, on the first pad rather than the start token.
    EXPECT_EQ(prompt->token_ids, (std::vector<std::uint32_t>{test::kAudioStart, test::kAudioPad, test::kAudioPad, test::kAudioPad, test::kAudioEnd,
                                                             'a', 'b', ts, ts, 'c', ts, ts}));
    EXPECT_EQ(prompt->audio_span_start, 1u);
    EXPECT_EQ(prompt->timestamp_positions, (std::vector<std::uint64_t>{7, 8, 10, 11}));
    // 5 + 31 × 3 tokens of "c" and its timestamps: 98 > 64.
    auto refused = build_forced_aligner_prompt(c, *tokenizer, 3, std::vector<std::string>(31, "c"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "qwen3-forced-aligner prompt is 98 tokens which exceeds decoder context 64; split the audio or shorten the transcript");
}

struct RepairCase {
    std::vector<double> in, out;
};

TEST(ForcedAlignerRepair, KeepsTheLongestRisingRunAndMendsTheRest) {
    // Where an outlier is equally near both sides, the left one wins: 800 sits one step from 80
    // and from 160 and becomes 80. For the spread, three outliers between 0 and 400 make four gaps
    // of 100, giving 100, 200 and 300. Values in the kept run never change.
    const RepairCase cases[] = {
        {{0, 80, 160, 240}, {0, 80, 160, 240}},                         // already rising
        {{0, 80, 800, 160, 240}, {0, 80, 80, 160, 240}},                // one outlier: its nearer neighbour
        {{0, 800, 900, 80, 160, 240}, {0, 0, 80, 80, 160, 240}},        // two: each its nearer side
        {{0, 900, 800, 700, 400, 500}, {0, 100, 200, 300, 400, 500}},   // three or more: spread evenly
        {{500, 0, 80, 160}, {0, 0, 80, 160}},                           // at the start: the right neighbour
        {{0, 80, 160, 40}, {0, 80, 160, 160}},                          // at the end: the left one
    };
    for (const RepairCase& c : cases) {
        auto repaired = repair_timestamps(c.in);
        ASSERT_TRUE(repaired);
        EXPECT_EQ(*repaired, c.out) << ::testing::PrintToString(c.in);
    }
    // An empty sequence is an error rather than an empty result, because there is no kept value to
    // repair from.
    auto empty = repair_timestamps({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "qwen3-forced-aligner fix_timestamp requires a non-empty timestamp sequence");
}

TEST(ForcedAlignerWords, ClassesBecomeSpansFromFirstStartToLastEnd) {
    // Four rows of three logits, one row per timestamp. The position of the largest value in a row
    // is its class: 3 is at index 1, 5 at 0, 2 at 2 and 4 at 2.
    const std::vector<float> logits{0, 3, 1, /**/ 5, 0, 0, /**/ 0, 0, 2, /**/ 1, 0, 4};
    EXPECT_EQ(timestamp_classes(logits, 3), (std::vector<std::uint64_t>{1, 0, 2, 2}));
    const std::vector<double> ms{80, 160, 240, 400, 480, 560};
    // Pieces 0 and 1 both belong to word 0, and no piece belongs to word 1. Piece p owns times 2p
    // and 2p + 1, so word 0 runs from 80 ms, the start of piece 0, to 400 ms, the end of piece 1.
    const std::vector<std::size_t> word_of_piece{0, 0, 2};
    const decoding::WordAlignment spans = forced_aligned_words(ms, word_of_piece, 3);
    ASSERT_EQ(spans.size(), 3u);
    ASSERT_TRUE(spans[0] && spans[2]);
    EXPECT_FLOAT_EQ(spans[0]->start, 0.08f);
    EXPECT_FLOAT_EQ(spans[0]->end, 0.4f);
    // A word without pieces keeps its slot but has no span, so results still line up with the
    // words by index. The word count is passed separately for this reason.
    EXPECT_FALSE(spans[1]);
    EXPECT_FLOAT_EQ(spans[2]->start, 0.48f);
    EXPECT_FLOAT_EQ(spans[2]->end, 0.56f);
}

}  // namespace
}  // namespace vestral::models::qwen
