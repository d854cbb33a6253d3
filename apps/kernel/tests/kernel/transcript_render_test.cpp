#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "json/writer.h"
#include "subtitle_cues.h"
#include "test_support.h"
#include "transcript_render.h"
#include "transcript_timeline.h"

namespace vestral::kernel {
namespace {

using config::ResponseFormat;
using namespace std::string_literals;

TEST(TranscriptRender, SubtitleTimesRoundToMilliseconds) {
    struct Case {
        float seconds;
        ResponseFormat format;
        const char* head;
    } cases[] = {
        {0.0f, ResponseFormat::Srt, "1\n00:00:00,000 --> "},       {3723.4567f, ResponseFormat::Srt, "1\n01:02:03,457 --> "},
        {59.9996f, ResponseFormat::Vtt, "WEBVTT\n\n00:01:00.000 --> "}, {-2.0f, ResponseFormat::Srt, "1\n00:00:00,000 --> "},
        {36000.25f, ResponseFormat::Vtt, "WEBVTT\n\n10:00:00.250 --> "},
    };
    for (const auto& c : cases) {
        FinishedTranscript t;
        t.segments = {{.start = c.seconds, .end = 40000, .text = "x"}};
        EXPECT_TRUE(render_transcript(t, c.format).body.starts_with(c.head)) << c.seconds;
    }
}

TEST(TranscriptRender, EachFormatHasItsShapeAndContentType) {
    FinishedTranscript t;
    t.text = "one two";
    t.language = "en";
    t.duration_seconds = 31.5f;
    t.segments = {{.start = 0, .end = 1.5f, .text = "one"}, {.start = 30, .end = 31.5f, .text = "two"}};
    struct Case {
        ResponseFormat format;
        const char* content_type;
        const char* body;
    } cases[] = {
        {ResponseFormat::Json, "application/json", R"({"text":"one two"})"},
        {ResponseFormat::Text, "text/plain; charset=utf-8", "one two"},
        {ResponseFormat::Srt, "application/x-subrip; charset=utf-8",
         "1\n00:00:00,000 --> 00:00:01,500\none\n\n2\n00:00:30,000 --> 00:00:31,500\ntwo\n"},
        {ResponseFormat::Vtt, "text/vtt; charset=utf-8",
         "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\none\n\n00:00:30.000 --> 00:00:31.500\ntwo\n"},
        {ResponseFormat::Markdown, "text/markdown; charset=utf-8", "`0:00` one\n\n`0:30` two"},
        {ResponseFormat::VerboseJson, "application/json",
         R"({"task":"transcribe","language":"en","duration":31.5,"text":"one two","segments":[)"
         R"({"start":0.0,"end":1.5,"text":"one"},{"start":30.0,"end":31.5,"text":"two"}]})"},
    };
    for (const auto& c : cases) {
        RenderedTranscript r = render_transcript(t, c.format);
        EXPECT_EQ(r.content_type, c.content_type) << config::response_format_name(c.format);
        EXPECT_EQ(r.body, c.body) << config::response_format_name(c.format);
    }
}

// Word timings asked for are listed on their own, where OpenAI's clients read them, as well as in
// their segments; without any, the reply has no such list.
TEST(TranscriptRender, VerboseJsonListsEveryWordOnItsOwnToo) {
    FinishedTranscript t;
    t.text = "one two three";
    t.duration_seconds = 3;
    t.segments = {{.start = 0, .end = 1.5f, .text = "one two", .words = {{"one", 0, 0.5f, 0.5f}, {"two", 0.5f, 1.5f, std::nullopt}}},
                  {.start = 2, .end = 3, .text = "three", .words = {{"three", 2, 3, std::nullopt}}}};
    EXPECT_EQ(render_transcript(t, ResponseFormat::VerboseJson).body,
              R"({"task":"transcribe","language":null,"duration":3.0,"text":"one two three","segments":[)"
              R"({"start":0.0,"end":1.5,"text":"one two","words":[{"word":"one","start":0.0,"end":0.5,"confidence":0.5},)"
              R"({"word":"two","start":0.5,"end":1.5}]},{"start":2.0,"end":3.0,"text":"three","words":[)"
              R"({"word":"three","start":2.0,"end":3.0}]}],"words":[{"word":"one","start":0.0,"end":0.5,"confidence":0.5},)"
              R"({"word":"two","start":0.5,"end":1.5},{"word":"three","start":2.0,"end":3.0}]})");
    for (auto& segment : t.segments) segment.words.clear();
    EXPECT_EQ(render_transcript(t, ResponseFormat::VerboseJson).body.find("\"words\""), std::string::npos);
}

// Odd segment texts and times still give well-formed cues: no blank line or "-->" inside a cue's
// text, WebVTT's markup characters escaped, no cue ending before it starts, none without text or
// a time.
TEST(TranscriptRender, SubtitleCuesStayWellFormedWhateverTheText) {
    struct Case {
        config::Segment segment;
        const char* srt;  // the cue after its number, without its closing newline; none for no cue
        const char* vtt;
    } cases[] = {
        {{.start = 1, .end = 2, .text = "one\n\ntwo\r\n \r\nthree"}, "00:00:01,000 --> 00:00:02,000\none\ntwo\nthree",
         "00:00:01.000 --> 00:00:02.000\none\ntwo\nthree"},
        {{.start = 1, .end = 2, .text = "one\n\u3000\ntwo"}, "00:00:01,000 --> 00:00:02,000\none\ntwo", "00:00:01.000 --> 00:00:02.000\none\ntwo"},
        {{.start = 1, .end = 2, .text = "a --> b ---> c"}, "00:00:01,000 --> 00:00:02,000\na -> b -> c",
         "00:00:01.000 --> 00:00:02.000\na --&gt; b ---&gt; c"},
        {{.start = 1, .end = 2, .text = "x < y & z"}, "00:00:01,000 --> 00:00:02,000\nx < y & z", "00:00:01.000 --> 00:00:02.000\nx &lt; y &amp; z"},
        {{.start = 5, .end = 3, .text = "back"}, "00:00:05,000 --> 00:00:05,001\nback", "00:00:05.000 --> 00:00:05.001\nback"},
        {{.start = std::nanf(""), .end = -1, .text = "odd"}, nullptr, nullptr},
        // Separators other readers break a line at, and controls no reader shows.
        {{.start = 1, .end = 2, .text = "a\u2028\u2028b\u2029c"}, "00:00:01,000 --> 00:00:02,000\na\nb\nc", "00:00:01.000 --> 00:00:02.000\na\nb\nc"},
        {{.start = 1, .end = 2, .text = "a\v\fb\xC2\x85\xC2\x85" "c\x1c\x1d" "d\x1e" "e"}, "00:00:01,000 --> 00:00:02,000\na\nb\nc\nd\ne",
         "00:00:01.000 --> 00:00:02.000\na\nb\nc\nd\ne"},
        {{.start = 1, .end = 2, .text = "n\0u\x1b[31ml\x7fl\xC2\x9b"s}, "00:00:01,000 --> 00:00:02,000\nnu[31mll", "00:00:01.000 --> 00:00:02.000\nnu[31mll"},
        {{.start = 1, .end = 2, .text = "a --\0> b"s}, "00:00:01,000 --> 00:00:02,000\na -> b", "00:00:01.000 --> 00:00:02.000\na --&gt; b"},
        {{.start = 1, .end = 2, .text = "\x01\x02"}, nullptr, nullptr},
    };
    const config::Segment blank{.start = 0, .end = 1, .text = "\n \n"};
    for (const Case& c : cases) {
        FinishedTranscript t;
        t.segments = {blank, c.segment, blank};
        EXPECT_EQ(render_transcript(t, ResponseFormat::Srt).body, c.srt ? std::string("1\n") + c.srt + "\n" : "") << c.segment.text;
        EXPECT_EQ(render_transcript(t, ResponseFormat::Vtt).body, std::string("WEBVTT\n\n") + (c.vtt ? c.vtt + std::string("\n") : ""))
            << c.segment.text;
    }
}

// Without cues of its own (a rough timeline) each segment is a cue, in order of the starts, but
// none overlaps the one before or lasts no time, and the numbers run on over a dropped one.
TEST(TranscriptRender, SegmentSubtitlesAreOrderedAndLastAMillisecondAtLeast) {
    FinishedTranscript t;
    t.segments = {
        {.start = 2, .end = 4, .text = "first"},
        {.start = 3, .end = 3.5f, .text = "overlaps"},
        {.start = 1, .end = 1, .text = "behind"},
        {.start = std::nanf(""), .end = 9, .text = "untimed"},
        {.start = 6, .end = 6, .text = "instant"},
    };
    EXPECT_EQ(render_transcript(t, ResponseFormat::Srt).body,
              "1\n00:00:01,000 --> 00:00:01,001\nbehind\n\n"
              "2\n00:00:02,000 --> 00:00:04,000\nfirst\n\n"
              "3\n00:00:04,000 --> 00:00:04,001\noverlaps\n\n"
              "4\n00:00:06,000 --> 00:00:06,001\ninstant\n");
}

// A reliable timeline's own cues (cut at 7 s, between the words) are the subtitles, not its
// long segments.
TEST(TranscriptRender, SubtitlesAreTheTranscriptsOwnCuesWhenItHasThem) {
    FinishedTranscript t;
    config::Segment long_one{.start = 0, .end = 10, .text = "a b c"};
    long_one.words = {{"a", 0, 4, std::nullopt}, {"b", 4, 6.5f, std::nullopt}, {"c", 6.5f, 10, std::nullopt}};
    t.segments = {long_one};
    t.subtitle_cues = subtitle_cues(t.segments, 10);
    EXPECT_EQ(render_transcript(t, ResponseFormat::Srt).body,
              "1\n00:00:00,000 --> 00:00:06,500\na b\n\n2\n00:00:06,500 --> 00:00:10,000\nc\n");
    EXPECT_EQ(render_transcript(t, ResponseFormat::Vtt).body,
              "WEBVTT\n\n00:00:00.000 --> 00:00:06.500\na b\n\n00:00:06.500 --> 00:00:10.000\nc\n");
}

// Markdown as the front end exports it: the start floored to minutes and seconds, the person's
// recorded name before the speaker's, a blank name as none.
TEST(TranscriptRender, MarkdownLeadsEachSegmentWithItsStartAndSpeaker) {
    FinishedTranscript t;
    t.segments = {
        {.start = 3725.9f, .end = 3726, .text = "late", .speaker = "SPEAKER_00", .speaker_label = "Speaker 1", .speaker_snapshot_label = "Ann"},
        {.start = -2, .end = 1, .text = "early", .speaker = "SPEAKER_01", .speaker_label = " "},
        {.start = std::nanf(""), .end = 1, .text = "odd", .speaker_snapshot_label = ""},
        {.start = 59.99f, .end = 60, .text = "just", .speaker_label = " Bob "},
    };
    EXPECT_EQ(render_transcript(t, ResponseFormat::Markdown).body,
              "`62:05` **Ann** late\n\n`0:00` **SPEAKER_01** early\n\n`0:00` odd\n\n`0:59` **Bob** just");
}

// A segment stays one Markdown paragraph whatever its text: a line break reads as a space, and
// kept, a line of the text could open a heading, a table or a rule.
TEST(TranscriptRender, MarkdownKeepsEachSegmentOneParagraph) {
    struct Case {
        config::Segment segment;
        const char* paragraph;  // before the next segment's; empty for none
    } cases[] = {
        {{.start = 0, .end = 1, .text = "intro\n# Heading"}, "`0:00` intro # Heading"},
        {{.start = 0, .end = 1, .text = "a | b\n--|--\r\nc | d"}, "`0:00` a | b --|-- c | d"},
        {{.start = 0, .end = 1, .text = "x\n  ---  "}, "`0:00` x ---"},
        {{.start = 0, .end = 1, .text = "one\n\n\u2029two"}, "`0:00` one two"},
        {{.start = 0, .end = 1, .text = "hi", .speaker_label = "Ann\n# B"}, "`0:00` **Ann # B** hi"},
        {{.start = 0, .end = 1, .text = "hi", .speaker_label = "\x01"}, "`0:00` hi"},
        {{.start = 0, .end = 1, .text = "\x01"}, ""},
    };
    for (const Case& c : cases) {
        FinishedTranscript t;
        t.segments = {c.segment, {.start = 1, .end = 2, .text = "z"}};
        EXPECT_EQ(render_transcript(t, ResponseFormat::Markdown).body, std::string(c.paragraph) + (*c.paragraph ? "\n\n" : "") + "`0:01` z")
            << c.segment.text;
    }
}

// Both ends write one transcript's subtitles and Markdown: the front end's export of the kernel's
// verbose_json reply must be the kernel's own reply in that format. The front end's checks run on
// what this test saves.
TEST(TranscriptRender, TheFrontEndExportsAKernelTranscriptAsTheKernelRendersIt) {
    FinishedTranscript reliable;
    config::Segment spoken{.start = 0.25f, .end = 9.5f, .text = "R&D <b>x</b> a --> b c", .speaker = "SPEAKER_00", .speaker_label = "Speaker 1"};
    float at = 0.25f;
    for (const char* w : {"R&D", "<b>x</b>", "a", "-->", "b", "c"}) {
        spoken.words.push_back({w, at, at + 1.5f, std::nullopt});
        at += 1.5f;
    }
    config::Segment named{.start = 10, .end = 12.5f, .text = "你好。\n\n世界", .speaker_snapshot_label = "Ann"};
    reliable.segments = {spoken, named};
    stamp_native_timeline(reliable, true);
    FinishedTranscript rough;
    rough.segments = {
        {.start = 0.5f, .end = 2.3f, .text = "line one\r\n \nline two", .speaker_label = " "},
        {.start = 2.3f, .end = 65.75f, .text = "a -> b --> c & <i>", .speaker = "SPEAKER_01"},
        {.start = 3725.4f, .end = 3726, .text = "今日は"},
        {.start = 3726, .end = 3727, .text = "odd\u2028\u2028lines\x1b[0m\n# and --\x7f> marks", .speaker_label = "Bo\nb"},
    };
    stamp_native_timeline(rough, false);
    // Merged results: out of order and overlapping, with lines of U+FEFF (no white space), a text
    // with nothing shown, and names that hold controls and a line break.
    const std::string bom = "\xEF\xBB\xBF";
    FinishedTranscript merged;
    merged.segments = {
        {.start = 5, .end = 6, .text = "after the restart", .speaker_label = "Ann\a\nSpeaker 2: forged"},
        {.start = 0, .end = 2, .text = bom + "first\n" + bom + "\nline"},
        {.start = 1, .end = 3, .text = "overlapping", .speaker_snapshot_label = "Bo\x1b[0m"},
        {.start = 1, .end = 1.5f, .text = "same start"},
        {.start = 0.5f, .end = 0.75f, .text = bom},
        {.start = 6.5f, .end = 9, .text = "\x01"},
        {.start = 7, .end = 8, .text = "after nothing shown"},
    };
    stamp_native_timeline(merged, false);
    EXPECT_EQ(render_transcript(merged, ResponseFormat::Srt).body,
              "1\n00:00:00,000 --> 00:00:02,000\n" + bom + "first\n" + bom + "\nline\n\n2\n00:00:02,000 --> 00:00:02,001\n" + bom +
                  "\n\n3\n00:00:02,001 --> 00:00:03,000\noverlapping\n\n4\n00:00:03,000 --> 00:00:03,001\nsame start\n\n"
                  "5\n00:00:05,000 --> 00:00:06,000\nafter the restart\n\n6\n00:00:09,000 --> 00:00:09,001\nafter nothing shown\n");
    EXPECT_EQ(render_transcript(merged, ResponseFormat::Markdown).body,
              "`0:05` **Ann Speaker 2: forged** after the restart\n\n`0:00` " + bom + "first " + bom +
                  " line\n\n`0:01` **Bo[0m** overlapping\n\n`0:01` same start\n\n`0:00` " + bom + "\n\n`0:07` after nothing shown");

    json::Writer w;
    w.begin_array();
    for (const FinishedTranscript* t : {&reliable, &rough, &merged}) {
        w.begin_object();
        for (const auto& [key, format] : {std::pair{"verbose_json", ResponseFormat::VerboseJson}, std::pair{"srt", ResponseFormat::Srt},
                                          std::pair{"vtt", ResponseFormat::Vtt}, std::pair{"markdown", ResponseFormat::Markdown}}) {
            w.key(key);
            w.string(render_transcript(*t, format).body);
        }
        w.end_object();
    }
    w.end_array();
    const vestral::testing::TempDir dir;
    vestral::testing::write_bytes(dir / "replies.json", w.take());
    const std::string ui = (std::filesystem::path(VESTRAL_SOURCE_DIR) / "apps/desktop/ui").string();
    // Straight from the installed packages, not through npx (which starts npm first).
    ASSERT_TRUE(std::filesystem::exists(ui + "/node_modules/.bin/vitest")) << "the front end's packages are not installed in " << ui;
    const std::string log = (dir / "vitest.log").string();
    EXPECT_EQ(std::system(("cd '" + ui + "' && VESTRAL_TRANSCRIPT_REPLIES='" + (dir / "replies.json").string() +
                           "' node_modules/.bin/vitest run --config vitest.kernel.config.ts tests/kernel/transcriptKernelReply.test.ts >'" + log +
                           "' 2>&1")
                              .c_str()),
              0)
        << vestral::testing::read_bytes(log);
}

}  // namespace
}  // namespace vestral::kernel
