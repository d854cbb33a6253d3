// Speaker segments of a diarizing decode and the segment flush they are made of.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/cohere/speaker_segments.h"

namespace vestral::models::cohere {
namespace {

CohereTokenizer speaker_tokenizer() {
    CohereTokenizer t;
    for (const char* p : {"<|diarize|>", "<|spltoken1|>", "\xE2\x96\x81Hi", "<|t:1.5|>", "<|spltoken2|>", "\xE2\x96\x81Yo", "<|nodiarize|>",
                          "<|spltoken+3|>", "<|spltokenx|>", "\xE2\x96\x81there", "\xE2\x96\x81", "\xE4\xBD\xA0\xE5\xA5\xBD",
                          "\xE4\xB8\x96\xE7\x95\x8C"}) {
        t.token_map[p] = static_cast<std::uint32_t>(t.id_table.size());
        t.id_table.emplace_back(p);
    }
    return t;
}

struct Expected {
    float start, end;
    std::string text;
    std::optional<std::string> speaker;
};

void expect_segments(const std::vector<config::Segment>& got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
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
    ASSERT_TRUE(two && *two);
    EXPECT_EQ((*two)->text, "Hi Yo");
    expect_segments((*two)->segments, {{0, 1.5f, "Hi", "SPEAKER_01"}, {1.5f, 3, "Yo", "SPEAKER_02"}});
    // Chinese speakers' texts join without a space, as the script writes none.
    auto chinese = cohere_speaker_segments(speaker_tokenizer(), diarize, std::vector<std::uint32_t>{1, 11, 4, 12}, 3.0f);
    ASSERT_TRUE(chinese && *chinese);
    EXPECT_EQ((*chinese)->text, "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C");

    // A signed number is a speaker; a malformed one is an ordinary control piece and is dropped.
    auto signed_speaker = cohere_speaker_segments(speaker_tokenizer(), diarize, std::vector<std::uint32_t>{7, 9, 8, 2}, 2.0f);
    ASSERT_TRUE(signed_speaker && *signed_speaker);
    expect_segments((*signed_speaker)->segments, {{0, 2, "there Hi", "SPEAKER_03"}});

    auto no_speaker = cohere_speaker_segments(speaker_tokenizer(), diarize, std::vector<std::uint32_t>{2, 5}, 2.0f);
    ASSERT_TRUE(no_speaker);
    EXPECT_FALSE(*no_speaker);
    auto not_asked = cohere_speaker_segments(speaker_tokenizer(), std::vector<std::uint32_t>{6}, std::vector<std::uint32_t>{1, 2}, 2.0f);
    ASSERT_TRUE(not_asked);
    EXPECT_FALSE(*not_asked);
}

TEST(CohereSpeakerSegments, FlushKeepsTheStartAndDropsBlankText) {
    std::vector<config::Segment> segments;
    std::vector<std::uint32_t> blank{10, 10};
    ASSERT_TRUE(flush_cohere_segment(segments, blank, speaker_tokenizer(), std::nullopt, 0, 1));
    EXPECT_TRUE(blank.empty());
    EXPECT_TRUE(segments.empty());
    for (float end : {2.0f, std::numeric_limits<float>::quiet_NaN()}) {
        std::vector<std::uint32_t> pending{2};
        ASSERT_TRUE(flush_cohere_segment(segments, pending, speaker_tokenizer(), std::nullopt, 3.5f, end));
    }
    expect_segments(segments, {{3.5f, 3.5f, "Hi", std::nullopt}, {3.5f, 3.5f, "Hi", std::nullopt}});
}

}  // namespace
}  // namespace vestral::models::cohere
