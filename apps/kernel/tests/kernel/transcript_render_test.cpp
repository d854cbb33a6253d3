#include <gtest/gtest.h>

#include <cmath>

#include "transcript_render.h"

namespace vestral::kernel {
namespace {

using config::ResponseFormat;

TEST(TranscriptRender, SubtitleTimesRoundToMilliseconds) {
    struct Case {
        float seconds;
        char separator;
        const char* text;
    } cases[] = {
        {0.0f, ',', "00:00:00,000"},        {3723.4567f, ',', "01:02:03,457"}, {59.9996f, '.', "00:01:00.000"},
        {-2.0f, ',', "00:00:00,000"},       {std::nanf(""), '.', "00:00:00.000"}, {36000.25f, '.', "10:00:00.250"},
    };
    for (const auto& c : cases) EXPECT_EQ(subtitle_time(c.seconds, c.separator), c.text) << c.seconds;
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
         "1\n00:00:00,000 --> 00:00:01,500\none\n\n2\n00:00:30,000 --> 00:00:31,500\ntwo\n\n"},
        {ResponseFormat::Vtt, "text/vtt; charset=utf-8",
         "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\none\n\n00:00:30.000 --> 00:00:31.500\ntwo\n\n"},
        {ResponseFormat::Markdown, "text/markdown; charset=utf-8", "one\n\ntwo\n"},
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

// Odd segment texts and times still give well-formed cues: no blank line or "-->" inside a cue's
// text, WebVTT's markup characters escaped, no cue ending before it starts, none without text.
TEST(TranscriptRender, SubtitleCuesStayWellFormedWhateverTheText) {
    struct Case {
        config::Segment segment;
        const char* srt;  // the cue after its number, without its closing blank line
        const char* vtt;
    } cases[] = {
        {{.start = 1, .end = 2, .text = "one\n\ntwo\r\n \r\nthree"}, "00:00:01,000 --> 00:00:02,000\none\ntwo\nthree",
         "00:00:01.000 --> 00:00:02.000\none\ntwo\nthree"},
        {{.start = 1, .end = 2, .text = "a --> b ---> c"}, "00:00:01,000 --> 00:00:02,000\na -> b -> c", "00:00:01.000 --> 00:00:02.000\na -> b -> c"},
        {{.start = 1, .end = 2, .text = "x < y & z"}, "00:00:01,000 --> 00:00:02,000\nx < y & z", "00:00:01.000 --> 00:00:02.000\nx &lt; y &amp; z"},
        {{.start = 5, .end = 3, .text = "back"}, "00:00:05,000 --> 00:00:05,000\nback", "00:00:05.000 --> 00:00:05.000\nback"},
        {{.start = std::nanf(""), .end = -1, .text = "odd"}, "00:00:00,000 --> 00:00:00,000\nodd", "00:00:00.000 --> 00:00:00.000\nodd"},
    };
    const config::Segment blank{.start = 0, .end = 1, .text = "\n \n"};
    for (const Case& c : cases) {
        FinishedTranscript t;
        t.segments = {blank, c.segment, blank};
        EXPECT_EQ(render_transcript(t, ResponseFormat::Srt).body, std::string("1\n") + c.srt + "\n\n") << c.segment.text;
        EXPECT_EQ(render_transcript(t, ResponseFormat::Vtt).body, std::string("WEBVTT\n\n") + c.vtt + "\n\n") << c.segment.text;
    }
}

}  // namespace
}  // namespace vestral::kernel
