// Speaker segments of a diarizing decode and the segment flush they are made of.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/cohere/greedy_decode.h"
#include "models/cohere/speaker_segments.h"

namespace vestral::models::cohere {
namespace {

// A piece's id is its place in this list, and the tests below pass bare numbers: 2 is "Hi", 3 the
// 1.5 time mark, 10 the lone word marker, 11 and 12 the Chinese pieces. New pieces belong at the
// end, since an insertion shifts each later id.
CohereTokenizer speaker_tokenizer() {
    CohereTokenizer t;
    for (const char* p : {"<|diarize|>", "<|spltoken1|>", "\xE2\x96\x81Hi", "<|t:1.5|>", "<|spltoken2|>", "\xE2\x96\x81Yo", "<|nodiarize|>",
                          "<|spltoken+3|>", "<|spltokenx|>", "\xE2\x96\x81there", "\xE2\x96\x81", "\xE4\xBD\xA0\xE5\xA5\xBD",
                          "\xE4\xB8\x96\xE7\x95\x8C"}) {
        // The size is read before the append, so the map's id equals the index the piece is about
        // to get.
        t.token_map[p] = static_cast<std::uint32_t>(t.id_table.size());
        t.id_table.emplace_back(p);
    }
    return t;
}

struct Expected {
    float start, end;
    std::string text;
    // Checked against both the segment's speaker and its speaker_label; nullopt expects both
    // unset.
    std::optional<std::string> speaker;
};

void expect_segments(const std::vector<config::Segment>& got, const std::vector<Expected>& want) {
    // Guards the indexing below. A failed ASSERT leaves only this helper, so the calling test
    // carries on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Times are compared exactly. That works because the expected values, such as 0.5 and 1.5,
        // have exact float forms, and a NaN time would fail, as NaN equals nothing.
        EXPECT_EQ(got[i].start, want[i].start) << i;
        EXPECT_EQ(got[i].end, want[i].end) << i;
        EXPECT_EQ(got[i].text, want[i].text) << i;
        EXPECT_EQ(got[i].speaker, want[i].speaker) << i;
        EXPECT_EQ(got[i].speaker_label, want[i].speaker) << i;
    }
}

TEST(CohereSpeakerSegments, SpeakerAndTimePiecesCutTheRuns) {
    const std::vector<std::uint32_t> diarize{0};
    auto two = cohere_speaker_segments(speaker_tokenizer(), diarize, std::vector<std::uint32_t>{1, 2, 3, 4, 5}, 3.0f);
    // Two layers are checked: the outer one holds an error, the inner one is empty when there are
    // no speaker segments to give.
    ASSERT_TRUE(two && *two);
    EXPECT_EQ((*two)->text, "Hi Yo");
    // With no mark before "Hi" the first run starts at 0; the 1.5 mark ends it and starts the
    // next, which the 3 second duration closes.
    expect_segments((*two)->segments, {{0, 1.5f, "Hi", "SPEAKER_01"}, {1.5f, 3, "Yo", "SPEAKER_02"}});
    // Chinese speakers' texts join without a space, as the script writes none.
    auto chinese = cohere_speaker_segments(speaker_tokenizer(), diarize, std::vector<std::uint32_t>{1, 11, 4, 12}, 3.0f);
    ASSERT_TRUE(chinese && *chinese);
    EXPECT_EQ((*chinese)->text, "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C");

    // A signed number is a speaker; a malformed one is an ordinary control piece and is dropped.
    auto signed_speaker = cohere_speaker_segments(speaker_tokenizer(), diarize, std::vector<std::uint32_t>{7, 9, 8, 2}, 2.0f);
    ASSERT_TRUE(signed_speaker && *signed_speaker);
    // One segment, not two, shows that the malformed mark between the words did not cut the run.
    // The number is padded to two digits, so +3 becomes SPEAKER_03.
    expect_segments((*signed_speaker)->segments, {{0, 2, "there Hi", "SPEAKER_03"}});

    // Text without a speaker mark is a success with no value, even though the prompt asks for
    // diarizing.
    auto no_speaker = cohere_speaker_segments(speaker_tokenizer(), diarize, std::vector<std::uint32_t>{2, 5}, 2.0f);
    ASSERT_TRUE(no_speaker);
    EXPECT_FALSE(*no_speaker);
    // The prompt decides first: under the nodiarize piece, the speaker mark in the tokens yields
    // no segments.
    auto not_asked = cohere_speaker_segments(speaker_tokenizer(), std::vector<std::uint32_t>{6}, std::vector<std::uint32_t>{1, 2}, 2.0f);
    ASSERT_TRUE(not_asked);
    EXPECT_FALSE(*not_asked);
}

// A vocabulary of marks, words and byte pieces; a test names the pieces, not their ids.
struct PieceTokenizer {
    CohereTokenizer t;
    PieceTokenizer() {
        // The word marker is written as a literal of its own before "a" and "b" because a hex
        // escape takes in every hex digit that follows it, and both letters are hex digits.
        for (const char* p : {"<|diarize|>", "<|spltoken1|>", "<|spltoken2|>", "<|t:0.5|>", "<|t:1|>", "<|t:2|>", "<|t:9|>", "<|t:-1|>",
                              "<|t:nan|>", "<|emo:happy|>", "\xE2\x96\x81" "a", "\xE2\x96\x81" "b", "<0x41>", "<0x80>", "<0x98>", "<0x9F>",
                              "<0xA0>", "<0xA5>", "<0xBD>", "<0xE4>", "<0xE5>", "<0xF0>", "<|t:+1|>", "<|t:1e0|>", "<|t: 1|>",
                              "<|t:0x1p0|>", "<|t:+-1|>", "<|t:1,5|>"}) {
            t.token_map[p] = static_cast<std::uint32_t>(t.id_table.size());
            t.id_table.emplace_back(p);
        }
    }
    // Each piece must be in the list above: the lookup's optional is dereferenced unchecked.
    std::vector<std::uint32_t> ids(const std::vector<const char*>& pieces) const {
        std::vector<std::uint32_t> out;
        for (const char* p : pieces) out.push_back(*t.find(p));
        return out;
    }
};

// Marks between the byte pieces of one character keep the character whole, in the segment where
// its first byte came; the times of the marks are bounded by the audio.
TEST(CohereSpeakerSegments, MarksInsideByteCharactersLoseNoText) {
    const PieceTokenizer v;
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    // In the first case the byte after the 1 second mark still completes the character begun
    // before it, so that character stays in the segment ending at 1. Where a speaker mark cuts
    // without a time mark, the first segment ends where it starts, at 0, and the next one runs
    // from 0 to the end.
    const struct {
        const char* name;
        std::vector<const char*> pieces;
        float duration;
        std::string text;
        // In the out-of-range case, 9 is bounded to the duration 3, so "b" starts at 3. The -1
        // mark becomes 0, but a segment cannot end before its start, so "b" is {3, 3} and the next
        // one starts at 0. The nan mark cuts nothing, which leaves "a b" in one piece. A NaN
        // duration turns each time into 0.
        std::vector<Expected> segments;
    } cases[] = {
        {"time mark inside a character",
         {"<|spltoken1|>", "\xE2\x96\x81" "a", "<0xE4>", "<0xBD>", "<|t:1|>", "<0xA0>", "<|spltoken2|>", "\xE2\x96\x81" "b"},
         3,
         "a\xE4\xBD\xA0" "b",
         {{0, 1, "a\xE4\xBD\xA0", "SPEAKER_01"}, {1, 3, "b", "SPEAKER_02"}}},
        {"speaker mark after the first byte",
         {"<|spltoken1|>", "<0xE4>", "<|spltoken2|>", "<0xBD>", "<0xA0>", "\xE2\x96\x81" "b"},
         3,
         "\xE4\xBD\xA0" "b",
         {{0, 0, "\xE4\xBD\xA0", "SPEAKER_01"}, {0, 3, "b", "SPEAKER_02"}}},
        {"two marks and a dropped piece inside a character",
         {"<|spltoken1|>", "<0xE4>", "<0xBD>", "<|t:1|>", "<|emo:happy|>", "<|spltoken2|>", "<0xA0>", "\xE2\x96\x81" "b"},
         3,
         "\xE4\xBD\xA0" "b",
         {{0, 1, "\xE4\xBD\xA0", "SPEAKER_01"}, {1, 3, "b", "SPEAKER_02"}}},
        {"four-byte character",
         {"<|spltoken1|>", "<0xF0>", "<0x9F>", "<|t:1|>", "<0x98>", "<0x80>", "<|spltoken2|>", "\xE2\x96\x81" "b"},
         3,
         "\xF0\x9F\x98\x80 b",
         {{0, 1, "\xF0\x9F\x98\x80", "SPEAKER_01"}, {1, 3, "b", "SPEAKER_02"}}},
        {"the next segment's characters stay its own",
         {"<|spltoken1|>", "<0xE4>", "<0xBD>", "<|t:1|>", "<0xA0>", "<0xE5>", "<0xA5>", "<0xBD>"},
         3,
         "\xE4\xBD\xA0\xE5\xA5\xBD",
         {{0, 1, "\xE4\xBD\xA0", "SPEAKER_01"}, {1, 3, "\xE5\xA5\xBD", "SPEAKER_01"}}},
        {"a byte that cannot continue the character begins the next segment",
         {"<|spltoken1|>", "\xE2\x96\x81" "a", "<0xE4>", "<|t:1|>", "<0x41>", "<0xE5>", "<0xA5>", "<0xBD>"},
         3,
         "a A\xE5\xA5\xBD",
         {{0, 1, "a", "SPEAKER_01"}, {1, 3, "A\xE5\xA5\xBD", "SPEAKER_01"}}},
        {"a character never finished",
         {"<|spltoken1|>", "\xE2\x96\x81" "a", "<0xE4>", "<0xBD>", "<|t:1|>"},
         3,
         "a",
         {{0, 1, "a", "SPEAKER_01"}}},
        {"marks at the very start and end",
         {"<|t:0.5|>", "<|spltoken1|>", "\xE2\x96\x81" "a", "<0xE4>", "<0xBD>", "<0xA0>", "<|t:2|>", "<|spltoken2|>"},
         3,
         "a\xE4\xBD\xA0",
         {{0.5f, 2, "a\xE4\xBD\xA0", "SPEAKER_01"}}},
        {"times past the end, negative or not a number",
         {"<|spltoken1|>", "\xE2\x96\x81" "a", "<|t:9|>", "\xE2\x96\x81" "b", "<|t:-1|>", "\xE2\x96\x81" "a", "<|t:nan|>", "\xE2\x96\x81" "b"},
         3,
         "a b a b",
         {{0, 3, "a", "SPEAKER_01"}, {3, 3, "b", "SPEAKER_01"}, {0, 3, "a b", "SPEAKER_01"}}},
        {"a duration that is not a number",
         {"<|spltoken1|>", "\xE2\x96\x81" "a", "<|t:1|>", "<|spltoken2|>", "\xE2\x96\x81" "b"},
         kNaN,
         "a b",
         {{0, 0, "a", "SPEAKER_01"}, {0, 0, "b", "SPEAKER_02"}}},
    };
    const auto diarize = v.ids({"<|diarize|>"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = cohere_speaker_segments(v.t, diarize, v.ids(c.pieces), c.duration);
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->text, c.text);
        expect_segments((*got)->segments, c.segments);
    }
    // The request's finish gives the diarized text and segments the same way.
    const CohereDecodeRequest request{.prompt = diarize, .duration_seconds = 3};
    // The first case is reused here, so it has to stay first and keep the 3 second duration that
    // the request repeats.
    const auto tokens = v.ids(cases[0].pieces);
    // The text handed in, "a b", lacks the Chinese character on purpose: the expected text can
    // only come from decoding the tokens again.
    auto finished = finish_cohere_decode(v.t, request, {"a b", tokens, 0, {}}, {});
    ASSERT_TRUE(finished) << finished.error().to_string();
    EXPECT_EQ(finished->text, cases[0].text);
    expect_segments(finished->segments, cases[0].segments);
}

// A time mark holds a decimal number, as the speaker marks do; any other text makes the piece an
// ordinary control piece, which cuts nothing.
TEST(CohereSpeakerSegments, TimeMarksHoldDecimalNumbers) {
    const PieceTokenizer v;
    const std::vector<Expected> cut{{0, 1, "a", "SPEAKER_01"}, {1, 3, "b", "SPEAKER_01"}};
    // The mark is dropped and the words on both sides share one segment up to the duration.
    const std::vector<Expected> whole{{0, 3, "a b", "SPEAKER_01"}};
    const struct {
        const char* mark;
        // A reference to one of the two vectors above, which therefore have to outlive the table.
        const std::vector<Expected>& segments;
    } cases[] = {
        {"<|t:1|>", cut}, {"<|t:+1|>", cut}, {"<|t:1e0|>", cut},
        {"<|t: 1|>", whole}, {"<|t:0x1p0|>", whole}, {"<|t:+-1|>", whole}, {"<|t:1,5|>", whole},
    };
    // The rejected marks are near misses: strtof would read 1 from " 1", "0x1p0" and the front of
    // "1,5", while "+-1" catches a parser that strips a plus and then accepts a sign.
    const auto diarize = v.ids({"<|diarize|>"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mark);
        auto got = cohere_speaker_segments(v.t, diarize, v.ids({"<|spltoken1|>", "\xE2\x96\x81" "a", c.mark, "\xE2\x96\x81" "b"}), 3);
        ASSERT_TRUE(got && *got);
        expect_segments((*got)->segments, c.segments);
    }
}

TEST(CohereSpeakerSegments, FlushKeepsTheStartAndDropsBlankText) {
    std::vector<config::Segment> segments;
    std::vector<std::uint32_t> blank{10, 10};
    // Two lone word markers decode to blank text, so no segment is added, yet the pending ids are
    // still used up and cannot leak into the next one.
    ASSERT_TRUE(flush_cohere_segment(segments, blank, speaker_tokenizer(), std::nullopt, 0, 1));
    EXPECT_TRUE(blank.empty());
    EXPECT_TRUE(segments.empty());
    // An end before the start (2 against 3.5) and a NaN end both give a segment of zero length at
    // the start.
    for (float end : {2.0f, std::numeric_limits<float>::quiet_NaN()}) {
        // Made anew for each pass, because the flush takes the list by reference and may change
        // it.
        std::vector<std::uint32_t> pending{2};
        ASSERT_TRUE(flush_cohere_segment(segments, pending, speaker_tokenizer(), std::nullopt, 3.5f, end));
    }
    // Both passes append to the same list, and the blank flush before them left nothing in it.
    expect_segments(segments, {{3.5f, 3.5f, "Hi", std::nullopt}, {3.5f, 3.5f, "Hi", std::nullopt}});
}

}  // namespace
}  // namespace vestral::models::cohere
