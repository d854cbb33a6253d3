// The pieces of a timeline: subtitle cues (split, whole milliseconds as the front end reads them,
// ordered), the quality stamps, the alignment windows and the transcript a client sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <tuple>

#include "heap_meter.h"
#include "json/reader.h"
#include "json/value.h"
#include "subtitle_cues.h"
#include "timeline_transcript.h"
#include "timeline_windows.h"
#include "transcript_render.h"
#include "transcript_timeline.h"
#include "test_support.h"
#include "tiny_whisper.h"
#include "transcription_jobs.h"
#include "windowed_audio.h"

namespace vestral::kernel {
namespace {

config::WordTimestamp word(std::string text, float start, float end) { return {std::move(text), start, end, std::nullopt}; }

// What the front end's strict reading accepts: a finite, non-negative number equal to its
// rounded milliseconds over 1000.
bool reads_as_whole_ms(const json::Value& v) {
    const double seconds = v.as_number()->to_f64();
    return std::isfinite(seconds) && seconds >= 0 && std::round(seconds * 1000) / 1000 == seconds;
}

TEST(SubtitleCues, ASegmentIsCutBeforeAWordThatPassesSevenSecondsOrEightyFourCharacters) {
    config::Segment timed{.start = 0, .end = 20, .text = "", .speaker_label = "SPEAKER_01", .speaker_person_id = "person_ab"};
    for (int i = 0; i < 10; ++i) timed.words.push_back(word("w" + std::to_string(i), 1.0f * static_cast<float>(i), 1.0f * static_cast<float>(i) + 0.5f));
    config::Segment wordy{.start = 30, .end = 31, .text = ""};
    for (int i = 0; i < 12; ++i) {
        wordy.words.push_back(word(i == 7 ? "abcde" : "abcdefghi", 30.0f + 0.05f * static_cast<float>(i), 30.05f + 0.05f * static_cast<float>(i)));
    }
    const config::Segment plain{.start = 40.0006f, .end = 40.0006f, .text = "  no words  "};
    const std::vector<SubtitleCue> cues = subtitle_cues(std::vector<config::Segment>{timed, wordy, plain}, 60);
    ASSERT_EQ(cues.size(), 5u);
    // w0..w6 end at 6.5 s; w7 would end at 7.5 s, past 7 s from 0.
    EXPECT_EQ(cues[0], (SubtitleCue{0, 6500, "w0 w1 w2 w3 w4 w5 w6", std::nullopt, "SPEAKER_01", "person_ab", std::nullopt}));
    EXPECT_EQ(cues[1].start_ms, 7000);
    EXPECT_EQ(cues[1].end_ms, 9500);
    EXPECT_EQ(cues[1].speaker_label, "SPEAKER_01");
    // Seven words of nine letters, one of five and their spaces are 75 characters; a space and a
    // word of nine more would make 85.
    EXPECT_EQ(cues[2].text.size(), 75u);
    EXPECT_EQ(cues[3].text, "abcdefghi abcdefghi abcdefghi abcdefghi");
    // A time rounds to its millisecond; a cue lasts one at least.
    EXPECT_EQ(cues[4].text, "no words");
    EXPECT_EQ(cues[4].start_ms, 40001);
    EXPECT_EQ(cues[4].end_ms, 40002);
}

// Marks that are no words of their own (as a forced aligner leaves them out of its words) stay
// in the cues, in the cue before a cut.
TEST(SubtitleCues, TheTextBetweenWordsStaysInTheCues) {
    struct Case {
        const char* text;
        std::vector<config::WordTimestamp> words;
        std::vector<std::string> cues;
    } cases[] = {
        {"Quoi ? Vraiment !", {word("Quoi", 0, 1), word("Vraiment", 1, 2)}, {"Quoi ? Vraiment !"}},
        {"« Tom & Jerry »", {word("Tom", 0, 1), word("Jerry", 1, 2)}, {"« Tom & Jerry »"}},
        {"“你好”世界", {word("你", 0, 1), word("好”", 1, 2), word("世", 2, 3), word("界", 3, 4)}, {"“你好”世界"}},
        {"one - two", {word("one", 0, 1), word("two", 8, 9)}, {"one -", "two"}},
        {"", {word("spoken", 0, 1), word("apart", 1, 2)}, {"spoken apart"}},
    };
    for (const Case& c : cases) {
        const config::Segment segment{.start = 0, .end = 10, .text = c.text, .words = c.words};
        std::vector<std::string> texts;
        for (const SubtitleCue& cue : subtitle_cues(std::vector<config::Segment>{segment}, 10)) texts.push_back(cue.text);
        EXPECT_EQ(texts, c.cues) << c.text;
    }
}

TEST(SubtitleCues, CuesNeverOverlapAndSkipWhatHasNoTextOrTime) {
    const std::vector<config::Segment> segments{
        {.start = 1.0f, .end = 3.0f, .text = "first"},
        {.start = 2.5f, .end = 2.6f, .text = "overlapping"},
        {.start = 4.0f, .end = std::nanf(""), .text = "untimed"},
        {.start = 5.0f, .end = 6.0f, .text = "   "},
        {.start = -1.0f, .end = 7.0f, .text = "late", .words = {word(" ", 6.0f, 6.5f), word("late", 6.2f, 7.0f)}},
    };
    const std::vector<SubtitleCue> cues = subtitle_cues(segments, 10);
    ASSERT_EQ(cues.size(), 3u);
    EXPECT_EQ(cues[0].end_ms, 3000);
    EXPECT_EQ(cues[1].start_ms, 3000);
    EXPECT_EQ(cues[1].end_ms, 3001);
    EXPECT_EQ(cues[2].start_ms, 6200);
    for (std::size_t i = 0; i < cues.size(); ++i) {
        EXPECT_GT(cues[i].end_ms, cues[i].start_ms) << i;
        if (i > 0) {
            EXPECT_GE(cues[i].start_ms, cues[i - 1].end_ms) << i;
        }
    }
}

// A client's transcript may time a segment without words anywhere: past 2^63 ms it is as
// untimed as infinity, not a cue squeezed in after the one before.
TEST(SubtitleCues, ATimePastTheMillisecondRangeMakesNoCue) {
    const std::vector<config::Segment> segments{
        {.start = 1.0f, .end = 2.0f, .text = "first"},
        {.start = 3.0f, .end = 1e20f, .text = "ends past the range"},
        {.start = 1e20f, .end = 1e20f, .text = "starts past the range"},
        {.start = 9.2e15f, .end = 9.2e15f, .text = "inside the range"},
    };
    const std::vector<SubtitleCue> cues = subtitle_cues(segments, std::numeric_limits<float>::infinity());
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].text, "first");
    EXPECT_EQ(cues[1].text, "inside the range");
    EXPECT_EQ(cues[1].start_ms, static_cast<std::int64_t>(9.2e15f) * 1000);
}

// A cue pushed to the media's end (its millisecond at least, or after the cue before it) still
// ends with the media, starting earlier instead; media too short for the cues leaves them be.
TEST(SubtitleCues, NoCueEndsPastTheMedia) {
    struct Case {
        const char* name;
        std::vector<config::Segment> segments;
        float media_seconds;
        std::vector<std::pair<std::int64_t, std::int64_t>> cues;
    } cases[] = {
        {"an instant at the end", {{.start = 1, .end = 2, .text = "a"}, {.start = 5, .end = 5, .text = "b"}}, 5, {{1000, 2000}, {4999, 5000}}},
        {"pushed after a cue ending with the media",
         {{.start = 4, .end = 5, .text = "a"}, {.start = 4.5f, .end = 4.5f, .text = "b"}, {.start = 5, .end = 5, .text = "c"}},
         5,
         {{4000, 4998}, {4998, 4999}, {4999, 5000}}},
        {"within the media", {{.start = 1, .end = 2, .text = "a"}, {.start = 3, .end = 3, .text = "b"}}, 5, {{1000, 2000}, {3000, 3001}}},
        {"media too short", {{.start = 0, .end = 0, .text = "a"}, {.start = 0, .end = 0, .text = "b"}}, 0.001f, {{0, 1}, {1, 2}}},
    };
    for (const Case& c : cases) {
        for (const auto& cues : {subtitle_cues(c.segments, c.media_seconds), segment_cues(c.segments, c.media_seconds)}) {
            std::vector<std::pair<std::int64_t, std::int64_t>> times;
            for (const SubtitleCue& cue : cues) times.emplace_back(cue.start_ms, cue.end_ms);
            EXPECT_EQ(times, c.cues) << c.name;
        }
    }
}

// A model may go back in time between segments (a diarizing one restarts its clock for the next
// speaker): each cue keeps its segment's times, in order of the starts, not squeezed in after the
// later segment the model gave first.
TEST(SubtitleCues, ASegmentBackInTimeIsCuedAtItsOwnTimes) {
    config::Segment late{.start = 5, .end = 6, .text = "late", .speaker_label = "SPEAKER_01"};
    config::Segment early{.start = 1, .end = 2, .text = "early", .speaker_label = "SPEAKER_02"};
    const std::vector<config::Segment> plain{late, early};
    late.words = {word("late", 5, 6)};
    early.words = {word("early", 1, 2)};
    const std::vector<config::Segment> worded{late, early};
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::string, std::optional<std::string>>> expected{
        {1000, 2000, "early", "SPEAKER_02"}, {5000, 6000, "late", "SPEAKER_01"}};
    for (const auto& cues : {subtitle_cues(plain, 10), segment_cues(plain, 10), subtitle_cues(worded, 10)}) {
        std::vector<std::tuple<std::int64_t, std::int64_t, std::string, std::optional<std::string>>> got;
        for (const SubtitleCue& cue : cues) got.emplace_back(cue.start_ms, cue.end_ms, cue.text, cue.speaker_label);
        EXPECT_EQ(got, expected);
    }
}

TEST(SubtitleCues, VerboseJsonCarriesCuesInWholeMillisecondsAndTheQuality) {
    FinishedTranscript t;
    t.text = "late";
    // Past 16,384 s a single-precision time no longer holds every millisecond: this cue's 1 ms
    // would vanish.
    t.segments = {{.start = 20000.123f, .end = 20000.123f, .text = "late", .speaker = "SPEAKER_00"}};
    stamp_native_timeline(t, true);
    const auto reply = json::parse(render_transcript(t, config::ResponseFormat::VerboseJson).body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply->find("timeline_quality")->as_string(), "native_reliable");
    const auto& cues = *reply->find("subtitle_cues")->as_array();
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_TRUE(reads_as_whole_ms(*cues[0].find("start")));
    EXPECT_TRUE(reads_as_whole_ms(*cues[0].find("end")));
    EXPECT_GT(cues[0].find("end")->as_number()->to_f64(), cues[0].find("start")->as_number()->to_f64());
    EXPECT_EQ(*cues[0].find("speaker")->as_string(), "SPEAKER_00");
    EXPECT_EQ(reply->find("timeline_degraded_reason"), nullptr);

    stamp_native_timeline(t, false);
    const auto approximate = json::parse(render_transcript(t, config::ResponseFormat::VerboseJson).body);
    EXPECT_EQ(*approximate->find("timeline_quality")->as_string(), "native_approximate");
    EXPECT_EQ(approximate->find("subtitle_cues"), nullptr);
}

TEST(TimelineQuality, AnAlignmentWithMoreThanATenthInterpolatedIsApproximate) {
    FinishedTranscript t;
    t.segments = {{.start = 0, .end = 1, .text = "a"}};
    struct Case {
        std::size_t interpolated, words;
        history::TimelineQuality quality;
        std::optional<std::string> reason;
    } cases[] = {
        {0, 1, history::TimelineQuality::ForcedAligned, std::nullopt},
        {4, 40, history::TimelineQuality::ForcedAligned, std::nullopt},
        {5, 40, history::TimelineQuality::NativeApproximate, "5 of 40 words could not be aligned"},
        {12, 40, history::TimelineQuality::NativeApproximate, "12 of 40 words could not be aligned"},
    };
    for (const Case& c : cases) {
        stamp_aligned_timeline(t, c.interpolated, c.words);
        EXPECT_EQ(t.timeline_quality, c.quality) << c.interpolated;
        EXPECT_EQ(t.timeline_degraded_reason, c.reason) << c.interpolated;
        EXPECT_EQ(t.subtitle_cues.empty(), c.reason.has_value()) << c.interpolated;
    }
}

std::vector<decoding::AlignmentWord> words_of(std::size_t count, std::size_t letters = 4) {
    return std::vector<decoding::AlignmentWord>(count, {std::string(letters, 'a'), std::string(letters, 'a')});
}

TEST(TimelineWindows, SegmentsArePaddedMergedWithinThirtySecondsAndLongOnesShared) {
    const auto words = words_of(10);
    // Words per segment: 2, 2, 1, 0, 5.
    const std::vector<std::size_t> first{0, 2, 4, 5, 5};
    const std::vector<TimedSpan> spans{{0.5, 3}, {4, 8}, {12, 20}, {21, 22}, {40, 100}};
    const std::vector<AlignWindow> windows = timed_windows(spans, first, words);
    const std::vector<AlignWindow> expected{
        {0, 9, 0, 4},        // the first two touch once padded, and stay within one window
        {11, 23, 4, 1},      // a gap of 4 s apart; the wordless segment joins it
        {39, 61, 5, 2},      // 60 s shared out in three windows, each word where its letters' middle falls
        {59, 81, 7, 1},
        {79, 101, 8, 2},
    };
    EXPECT_EQ(windows, expected);
    for (const AlignWindow& w : windows) EXPECT_LE(w.end - w.start, kMaxWindowSeconds);

    const std::vector<AlignWindow> whole = untimed_windows(70, words_of(6));
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole.front().start, 0);
    EXPECT_EQ(whole.back().end, 71);
    std::size_t covered = 0;
    for (const AlignWindow& w : whole) covered += w.word_count;
    EXPECT_EQ(covered, 6u);
}

// A client's times may be far past any audio: the windows then cost no more than their words.
TEST(TimelineWindows, ASpanOfAnyLengthIsSharedOutByItsWords) {
    const auto words = words_of(3);
    const std::vector<std::size_t> first{0};
    for (double end : {1e15, 1e300}) {
        const std::vector<TimedSpan> spans{{0, end}};
        for (const std::vector<AlignWindow>& windows : {timed_windows(spans, first, words), untimed_windows(end, words)}) {
            ASSERT_FALSE(windows.empty()) << end;
            EXPECT_LE(windows.size(), words.size()) << end;
            std::size_t next = 0;
            for (const AlignWindow& w : windows) {
                EXPECT_EQ(w.first_word, next) << end;
                EXPECT_GT(w.word_count, 0u) << end;
                EXPECT_LE(w.start, w.end) << end;
                next += w.word_count;
            }
            EXPECT_EQ(next, words.size()) << end;
        }
    }
}

// A 16 kHz WAV whose sample i holds the value i, wrapping at 16 bits.
std::string ramp_wav(int samples) {
    std::string pcm;
    for (int i = 0; i < samples; ++i) {
        pcm += static_cast<char>(i & 0xff);
        pcm += static_cast<char>((i >> 8) & 0xff);
    }
    vestral::testing::TempDir dir;
    testing::write_wav_pcm16(dir / "ramp.wav", pcm);
    return vestral::testing::read_bytes(dir / "ramp.wav");
}

// Which ramp sample a read sample is, wrapped as the ramp is.
long ramp_index(float sample) { return std::lround(sample * 32768.0f) & 0xffff; }

// The audio is read in order of the windows' starts and let go behind the latest one, so a segment
// that starts inside a long one before it (two speakers at once) must not come after its later
// parts: its words would get no audio, or audio from later on.
TEST(TimelineWindows, WindowsComeInOrderOfTheirStarts) {
    const std::string bytes = ramp_wav(110 * 16000);
    struct Case {
        std::vector<TimedSpan> spans;
        std::vector<std::size_t> first;
        std::size_t words;
    } cases[] = {
        {{{0, 60}, {30, 32}}, {0, 6}, 7},
        {{{10, 100}, {50, 51}, {52, 53}}, {0, 8, 9}, 10},
        {{{0, 2}, {1, 40}, {5, 6}}, {0, 1, 5}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spans.back().start);
        const std::vector<AlignWindow> windows = timed_windows(c.spans, c.first, words_of(c.words));
        // Each window's audio begins where the window does.
        auto audio = WindowedAudio::open(bytes, 600);
        ASSERT_TRUE(audio) << audio.error();
        for (const AlignWindow& w : windows) {
            auto samples = audio->read(w.start, w.end);
            ASSERT_TRUE(samples) << samples.error();
            ASSERT_FALSE(samples->empty()) << w.start;
            EXPECT_EQ(ramp_index(samples->front()), std::lround(w.start * 16000) & 0xffff) << w.start;
        }
        // Still every word once, and the late segment's words in a window around its own times.
        std::vector<int> times_placed(c.words, 0);
        for (const AlignWindow& w : windows) {
            for (std::size_t i = w.first_word; i < w.first_word + w.word_count; ++i) ++times_placed[i];
        }
        EXPECT_EQ(times_placed, std::vector<int>(c.words, 1));
        const std::size_t late = c.first.back();
        const auto last = std::find_if(windows.begin(), windows.end(),
                                       [&](const AlignWindow& w) { return w.first_word <= late && late < w.first_word + w.word_count; });
        ASSERT_NE(last, windows.end());
        EXPECT_LE(last->start, c.spans.back().start);
        EXPECT_GE(last->end, c.spans.back().end);
    }
}

// Neighbouring windows overlap by their padding, and each aligner places all its words: the later
// window's first words may land before the earlier one's last. Joined, no word goes back in time,
// except where a segment starts while another still runs.
TEST(TimelineWindows, JoinedPlacementsNeverGoBackInTime) {
    using Span = std::optional<decoding::AlignedWordSpan>;
    const Span none;
    auto at = [](float start, float end) { return Span(decoding::AlignedWordSpan{start, end, std::nullopt}); };
    struct Case {
        const char* name;
        decoding::WordAlignment placed;
        std::vector<std::size_t> run_starts;
        decoding::WordAlignment joined;
    } cases[] = {
        {"overlapping the one ahead", {at(0.5, 1), at(1.2, 2), at(1.8, 2.4), at(2.5, 3)}, {}, {at(0.5, 1), at(1.2, 2), at(2, 2.4), at(2.5, 3)}},
        {"wholly behind it", {at(3, 4), at(2, 2.5), at(4.5, 5)}, {}, {at(3, 4), at(4, 4), at(4.5, 5)}},
        {"past an unplaced word", {at(1, 2), none, at(1.5, 3)}, {}, {at(1, 2), none, at(2, 3)}},
        {"a segment inside another", {at(1, 5), at(5, 9), at(2, 3), at(3.5, 4)}, {2}, {at(1, 5), at(5, 9), at(2, 3), at(3.5, 4)}},
        {"a run start at a wordless segment", {at(4, 5), at(1, 2)}, {1, 1}, {at(4, 5), at(1, 2)}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        keep_spoken_order(c.placed, c.run_starts);
        EXPECT_EQ(c.placed, c.joined);
    }
}

// A new run begins only where a segment starts before an earlier one has ended.
TEST(TimelineWindows, ARunBeginsWhereSegmentsOverlap) {
    const std::vector<std::size_t> first{0, 3, 5, 5, 8};
    EXPECT_EQ(run_starts(std::vector<TimedSpan>{{0, 2}, {2, 10}, {4, 5}, {6, 7}, {10, 12}}, first), (std::vector<std::size_t>{5, 5}));
    EXPECT_EQ(run_starts(std::vector<TimedSpan>{{0, 2}, {2, 3}, {3.5, 4}, {4, 4}, {5, 6}}, first), std::vector<std::size_t>{});
    EXPECT_EQ(run_starts(std::vector<TimedSpan>{}, std::vector<std::size_t>{}), std::vector<std::size_t>{});
}

TEST(TimelineTranscript, TheRefinementBodyAndAVerboseReplyBothRead) {
    auto refinement = read_timeline_transcript(
        R"({"text":"a b","segments":[{"text":" a ","start":1,"speaker_label":"SPEAKER_02","speaker_person_id":" "},)"
        R"({"text":"   "},{"text":"b","start":2.5,"end":3}],"subtitle_cues":[],"language":"en","timeline_quality":"native_approximate"})");
    ASSERT_TRUE(refinement) << refinement.error();
    ASSERT_EQ(refinement->segments.size(), 2u);
    EXPECT_EQ(refinement->segments[0].text, "a");
    EXPECT_EQ(refinement->segments[0].start, 1.0);
    EXPECT_FALSE(refinement->segments[0].end);
    EXPECT_EQ(refinement->segments[0].speaker_label, "SPEAKER_02");
    EXPECT_FALSE(refinement->segments[0].speaker_person_id);
    EXPECT_EQ(refinement->language, "en");
    EXPECT_FALSE(has_ordered_times(*refinement));

    auto verbose = read_timeline_transcript(
        R"({"task":"transcribe","language":null,"duration":2,"text":"x y","segments":[{"start":0.0,"end":1.0,"text":"x",)"
        R"("words":[{"word":"x","start":0,"end":1}]},{"start":1.0,"end":2.0,"text":"y","speaker":"SPEAKER_00"}]})");
    ASSERT_TRUE(verbose) << verbose.error();
    EXPECT_TRUE(has_ordered_times(*verbose));
    EXPECT_EQ(verbose->segments[1].speaker, "SPEAKER_00");

    auto text_only = read_timeline_transcript(R"({"text":"  just text "})");
    ASSERT_TRUE(text_only);
    ASSERT_EQ(text_only->segments.size(), 1u);
    EXPECT_EQ(text_only->segments[0].text, "just text");
    EXPECT_FALSE(text_only->segments[0].start);

    auto out_of_order = read_timeline_transcript(R"({"segments":[{"text":"b","start":5,"end":6},{"text":"a","start":1,"end":2}]})");
    ASSERT_TRUE(out_of_order);
    EXPECT_EQ(out_of_order->text, "b a");
    EXPECT_FALSE(has_ordered_times(*out_of_order));

    for (const char* bad : {"[1,2]", R"({"segments":{"text":"a"}})", R"({"segments":[{"text":"a","start":"1"}]})"}) {
        auto refused = read_timeline_transcript(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_TRUE(refused.error().starts_with("the form field transcript_json is not a transcript: ")) << refused.error();
    }
}

// A transcript sent for alignment is read within bounds, however densely its text packs segments
// or words: each of these would take gigabytes as records or as words, and is refused.
TEST(TimelineTranscript, ATranscriptPastTheBoundsIsRefusedBeforeItsRecords) {
    const auto repeated = [](std::string_view unit, std::size_t bytes) {
        std::string out;
        while (out.size() < bytes) out += unit;
        return out;
    };
    const struct {
        std::string name;
        std::string json;
        std::string refusal;  // empty when read
    } rows[] = {
        {"empty segments", R"({"segments":[)" + repeated("{},", 16 << 20) + R"({"text":"z"}]})",
         "the form field transcript_json is larger than a transcript this kernel aligns: its segments would take more than 64 MiB"},
        {"one-letter segments", R"({"segments":[)" + repeated(R"({"text":"a"},)", 16 << 20) + R"({"text":"z"}]})",
         "the form field transcript_json is larger than a transcript this kernel aligns: its segments would take more than 64 MiB"},
        {"one long segment", R"({"segments":[{"text":")" + repeated("a ", kMaxTimelineTextBytes + 2) + R"("}]})",
         "the form field transcript_json holds more than 4 MiB of text to align"},
        {"a long text alone", R"({"text":")" + repeated("a ", kMaxTimelineTextBytes + 2) + R"("})",
         "the form field transcript_json holds more than 4 MiB of text to align"},
        {"text at the bound", R"({"text":")" + repeated("a ", kMaxTimelineTextBytes) + R"("})", ""},
    };
    for (const auto& row : rows) {
        const std::size_t before = vestral::testing::live_heap_bytes;
        vestral::testing::peak_heap_bytes = before;
        auto read = read_timeline_transcript(row.json);
        EXPECT_LT(vestral::testing::peak_heap_bytes - before, kMaxTimelineRecordBytes + 2 * row.json.size()) << row.name;
        if (row.refusal.empty()) {
            EXPECT_TRUE(read) << row.name << ": " << read.error();
        } else {
            ASSERT_FALSE(read) << row.name;
            EXPECT_EQ(read.error(), row.refusal) << row.name;
        }
    }
}

// Stretches of a 2 s ramp (sample i holds the value i) read in order of their starts: one asked to
// start before the last one starts where that one did.
TEST(WindowedAudio, StretchesAreReadInOrderAndEndWithTheAudio) {
    const std::string bytes = ramp_wav(32000);
    auto audio = WindowedAudio::open(bytes, 60);
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_NEAR(audio->declared_seconds(), 2.0, 1e-6);
    struct Read {
        double start, end;
        std::size_t count;
        int first;  // the ramp value of the first sample
    } reads[] = {{0.5, 1.0, 8000, 8000}, {0.75, 1.25, 8000, 12000}, {0.5, 0.8, 800, 12000}, {1.9, 3.0, 1600, 30400}, {2.5, 3.0, 0, 0}};
    for (const Read& r : reads) {
        auto samples = audio->read(r.start, r.end);
        ASSERT_TRUE(samples) << samples.error();
        ASSERT_EQ(samples->size(), r.count) << r.start;
        if (r.count != 0) {
            EXPECT_NEAR(samples->front() * 32768.0f, static_cast<float>(r.first), 0.5f) << r.start;
        }
    }
    auto seconds = audio->seconds();
    ASSERT_TRUE(seconds);
    EXPECT_NEAR(*seconds, 2.0, 1e-6);
}

// A stretch far past the last one (a transcript's time beyond a gap, or past the audio) lets go of
// what lies between: it holds no more than itself and one decoder read.
TEST(WindowedAudio, AStretchFarAheadHoldsOnlyItself) {
    vestral::testing::TempDir dir;
    testing::write_wav_pcm16(dir / "long.wav", std::string(2 * 120 * 16000, '\x01'));
    const std::string bytes = vestral::testing::read_bytes(dir / "long.wav");
    auto audio = WindowedAudio::open(bytes, 600);
    ASSERT_TRUE(audio) << audio.error();
    constexpr std::size_t kBound = 16000 + 10 * 16000;  // a 1 s stretch and one 10 s read
    struct Read {
        double start, end;
        std::size_t count;
    } reads[] = {{0, 1, 16000}, {100, 101, 16000}, {118, 119, 16000}, {1e300, 1e300, 0}};
    for (const Read& r : reads) {
        auto samples = audio->read(r.start, r.end);
        ASSERT_TRUE(samples) << samples.error();
        EXPECT_EQ(samples->size(), r.count) << r.start;
        EXPECT_LE(audio->most_held_samples(), kBound) << r.start;
    }
    auto seconds = audio->seconds();
    ASSERT_TRUE(seconds);
    EXPECT_NEAR(*seconds, 120.0, 1e-6);
}

// A cancel stops the reads that decode through a long file: its length (of a file that declares
// none), a stretch far ahead, or the rest after the last stretch; a file's length is read whole
// without one.
TEST(WindowedAudio, ACancelStopsADecodeThroughTheFile) {
    vestral::testing::TempDir dir;
    testing::write_wav_pcm16(dir / "long.wav", std::string(2 * 120 * 16000, '\x01'));
    const std::string bytes = vestral::testing::read_bytes(dir / "long.wav");
    using Read = std::function<std::expected<double, std::string>(WindowedAudio&)>;
    const auto length = [](WindowedAudio& audio) { return audio.seconds(); };
    const auto far_ahead = [](WindowedAudio& audio) -> std::expected<double, std::string> {
        auto samples = audio.read(100, 101);
        if (!samples) return std::unexpected(samples.error());
        return static_cast<double>(samples->size()) / 16000;
    };
    for (const Read& read : {Read(length), Read(far_ahead)}) {
        const auto cancel = ggml_runtime::new_job_cancel_token();
        auto audio = WindowedAudio::open(bytes, 600, cancel);
        ASSERT_TRUE(audio) << audio.error();
        ASSERT_TRUE(audio->read(0, 1));  // decoded before the cancel
        ggml_runtime::request_cancel(cancel);
        auto stopped = read(*audio);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error(), kAudioReadCanceledText);
    }
    const auto cancel = ggml_runtime::new_job_cancel_token();
    auto whole = media_seconds(bytes, 600, cancel);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_NEAR(*whole, 120.0, 1e-6);
    ggml_runtime::request_cancel(cancel);
    auto stopped = media_seconds(bytes, 600, cancel);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), kAudioReadCanceledText);
}

TEST(TimelineProgress, TheAlignStageIsCountedInWindows) {
    TranscriptionJobs jobs;
    ASSERT_TRUE(jobs.begin("run-7"));
    jobs.report_stage("run-7", "align", 1, 4);
    EXPECT_EQ(progress_json(jobs.progress("run-7")),
              R"({"phase":"align","fraction":0.25,"done":1,"total":4,"stage":"align","stage_fraction":0.25,"completed_units":1,)"
              R"("total_units":4,"state":"running"})");
    jobs.report("run-7", "transcribing", 2, 3);
    EXPECT_EQ(progress_json(jobs.progress("run-7")), R"({"phase":"transcribing","fraction":0.6666666666666666,"done":2,"total":3,"state":"running"})");
}

}  // namespace
}  // namespace vestral::kernel
