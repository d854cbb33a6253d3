#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "transcript_render.h"
#include "transcription_jobs.h"
#include "transcription_run.h"

namespace vestral::kernel {
namespace {

using Language = std::optional<std::string>;

// The audio handed out as the decoder does: at most the asked count, then none.
AudioWindows samples_of(std::vector<float> all) {
    return [all = std::move(all), at = std::size_t{0}](std::size_t max) mutable -> std::expected<std::vector<float>, std::string> {
        const std::size_t n = std::min(max, all.size() - at);
        std::vector<float> out(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return out;
    };
}

const SpeechCheck every_window = [](std::span<const float>) -> std::expected<bool, std::string> { return true; };

TEST(TranscriptionRun, TheFirstDetectedLanguageIsAskedOfEveryLaterWindow) {
    struct Case {
        const char* name;
        Language requested;
        std::vector<Language> detected;  // what each window would report when asked for none
        std::vector<Language> asked;     // the language each window's request carried
        Language reported;
    } cases[] = {
        {"detected on the first window", std::nullopt, {"de", "fr", "en"}, {std::nullopt, "de", "de"}, "de"},
        {"named by the request", "en", {"de", "fr", "it"}, {"en", "en", "en"}, "en"},
        {"first window reports none", std::nullopt, {std::nullopt, "fr", "it"}, {std::nullopt, std::nullopt, "fr"}, "fr"},
    };
    constexpr std::size_t kWindow = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptionRun run;
        run.audio = samples_of(std::vector<float>(2 * kWindow + 1, 0.0f));
        run.language = c.requested;
        std::vector<Language> asked;
        auto finished = run_windows(run, kWindow, every_window, [&](registry::TranscriptionOptions options, audio::AudioBuffer)
                                                                    -> std::expected<registry::TranscriptionResult, RunFailure> {
            const Language detected = c.detected.at(asked.size());
            asked.push_back(options.language);
            return registry::TranscriptionResult{.text = "", .segments = {}, .language = options.language ? options.language : detected,
                                                 .decode_detail = std::nullopt};
        });
        ASSERT_TRUE(finished.has_value()) << finished.error().message;
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(finished->language, c.reported);
    }
}

}  // namespace
}  // namespace vestral::kernel

namespace vestral::kernel {
namespace {

// A transcriber that names each window by its first sample and counts its calls.
struct NamingTranscriber {
    std::vector<float> seen;
    std::expected<registry::TranscriptionResult, RunFailure> operator()(registry::TranscriptionOptions, audio::AudioBuffer audio) {
        const float name = audio::audio_samples_slice(audio.samples)[0];
        seen.push_back(name);
        config::Segment segment;
        segment.text = " w" + std::to_string(static_cast<int>(name)) + " ";
        segment.start = 0.0f;
        segment.end = 1.0f;
        return registry::TranscriptionResult{.text = segment.text, .segments = {segment}, .language = "en", .decode_detail = std::nullopt};
    }
};

TEST(TranscriptionRun, WindowsWithoutSpeechAreNotTranscribed) {
    constexpr std::size_t kWindow = 4;
    std::vector<float> audio;
    for (float name : {1.0f, 2.0f, 3.0f}) audio.insert(audio.end(), kWindow, name);
    audio.push_back(4.0f);  // a last window of one sample
    TranscriptionRun run;
    run.audio = samples_of(audio);
    std::vector<float> checked;
    const SpeechCheck only_even = [&](std::span<const float> window) -> std::expected<bool, std::string> {
        checked.push_back(window[0]);
        return static_cast<int>(window[0]) % 2 == 0;
    };
    NamingTranscriber transcriber;
    auto finished = run_windows(run, kWindow, only_even, std::ref(transcriber), 1);  // no tail is too short
    ASSERT_TRUE(finished.has_value()) << finished.error().message;
    EXPECT_EQ(checked, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(transcriber.seen, (std::vector<float>{2, 4}));
    EXPECT_EQ(finished->text, "w2 w4");
    ASSERT_EQ(finished->segments.size(), 2u);
    // Each segment keeps its place inside its window; the last window is one sample long.
    EXPECT_FLOAT_EQ(finished->segments[0].start, 4.0f / 16000);
    EXPECT_FLOAT_EQ(finished->segments[0].end, 8.0f / 16000);
    EXPECT_FLOAT_EQ(finished->segments[1].start, 12.0f / 16000);
    EXPECT_FLOAT_EQ(finished->segments[1].end, 13.0f / 16000);
    EXPECT_FLOAT_EQ(finished->duration_seconds, 13.0f / 16000);
    // Each transcribed window is one invocation of the model, with the segments it gave.
    EXPECT_EQ(finished->invocation_segments, (std::vector<std::size_t>{1, 1}));
}

// The segments of all windows join as their script writes: no blank between two characters of a
// script written without spaces, one between two words of a spaced one.
TEST(TranscriptionRun, SegmentTextsJoinWithoutABlankInsideUnspacedScripts) {
    struct Case {
        std::vector<std::vector<std::string>> windows;  // each window's segment texts
        std::string text;
    } cases[] = {
        {{{"今天天气很好。", " 我们"}, {"出去走走"}}, "今天天气很好。我们出去走走"},
        {{{"きょうは"}, {"いいてんき"}}, "きょうはいいてんき"},
        {{{"我用"}, {"Python"}}, "我用Python"},
        {{{" Hello there."}, {" How", " are you?"}}, "Hello there. How are you?"},
        {{{"오늘은"}, {"날씨가 좋다"}}, "오늘은 날씨가 좋다"},
        {{{"Vestral は", "速い"}}, "Vestral は速い"},
        {{{"สวัสดีครับ"}, {"ยินดีต้อนรับ"}}, "สวัสดีครับ ยินดีต้อนรับ"},
        {{{"Hello there.", " General Kenobi. "}}, "Hello there. General Kenobi."},
    };
    constexpr std::size_t kWindow = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TranscriptionRun run;
        run.audio = samples_of(std::vector<float>(c.windows.size() * kWindow, 0.0f));
        std::size_t window = 0;
        auto finished = run_windows(run, kWindow, every_window, [&](registry::TranscriptionOptions, audio::AudioBuffer)
                                                                    -> std::expected<registry::TranscriptionResult, RunFailure> {
            registry::TranscriptionResult result{.text = "", .segments = {}, .language = "zh", .decode_detail = std::nullopt};
            for (const std::string& text : c.windows.at(window)) {
                config::Segment segment;
                segment.text = text;
                result.segments.push_back(std::move(segment));
            }
            ++window;
            return result;
        });
        ASSERT_TRUE(finished.has_value()) << finished.error().message;
        EXPECT_EQ(finished->text, c.text);
    }
}

// A run that is one stage of several (a diarized one) shows its windows as the stage "decode";
// a plain run shows only its phase.
TEST(TranscriptionRun, AStagedRunCountsItsWindowsAsTheDecodeStage) {
    for (bool staged : {true, false}) {
        SCOPED_TRACE(staged);
        const std::string id = staged ? "staged-run" : "plain-run";
        ASSERT_TRUE(transcription_jobs().begin(id));
        TranscriptionRun run;
        run.audio = samples_of(std::vector<float>(3 * 4, 1.0f));
        run.expected_seconds = 12.0 / 16000;
        run.job_id = id;
        run.staged = staged;
        std::vector<std::string> shown;
        auto finished = run_windows(run, 4, every_window, [&](registry::TranscriptionOptions, audio::AudioBuffer)
                                                             -> std::expected<registry::TranscriptionResult, RunFailure> {
            shown.push_back(progress_json(transcription_jobs().progress(id)));
            return registry::TranscriptionResult{.text = "", .segments = {}, .language = "en", .decode_detail = std::nullopt};
        }, 1);
        ASSERT_TRUE(finished.has_value()) << finished.error().message;
        shown.push_back(progress_json(transcription_jobs().progress(id)));
        transcription_jobs().finish(id);
        const std::string units = staged ? R"(,"stage":"decode","stage_fraction":0.3333333333333333,"completed_units":1,"total_units":3)" : "";
        ASSERT_EQ(shown.size(), 4u);
        EXPECT_EQ(shown[1], R"({"phase":"transcribing","fraction":0.3333333333333333,"done":1,"total":3)" + units + R"(,"state":"running"})");
        EXPECT_EQ(shown[3].find(R"("stage":"decode")") != std::string::npos, staged) << shown[3];
    }
}

// A last window under the shortest length shares the samples of the last two windows evenly
// (a 30.01 s file must not end in a 0.01 s request); a longer tail stays as it is.
TEST(TranscriptionRun, AShortTailSharesTheLastTwoWindows) {
    struct Case {
        std::size_t samples, shortest;
        std::vector<std::size_t> lengths;
    } cases[] = {
        {3001, 100, {1000, 1000, 501, 500}},  // 30.01 s in 10 s windows, 1 s shortest
        {3050, 100, {1000, 1000, 525, 525}},  // 30.5 s: two 15.25 s windows at the end
        {3050, 10, {1000, 1000, 1000, 50}},   // a tail at least the shortest stays
        {50, 100, {50}},                       // a single short window has none to share with
        {2000, 100, {1000, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        std::vector<float> audio(c.samples);
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i);
        TranscriptionRun run;
        run.audio = samples_of(audio);
        std::vector<std::size_t> lengths;
        std::vector<float> firsts;
        auto finished = run_windows(run, 1000, every_window, [&](registry::TranscriptionOptions, audio::AudioBuffer buffer)
                                                                -> std::expected<registry::TranscriptionResult, RunFailure> {
            const auto samples = audio::audio_samples_slice(buffer.samples);
            lengths.push_back(samples.size());
            firsts.push_back(samples[0]);
            return registry::TranscriptionResult{.text = "", .segments = {}, .language = "en", .decode_detail = std::nullopt};
        }, c.shortest);
        ASSERT_TRUE(finished.has_value()) << finished.error().message;
        EXPECT_EQ(lengths, c.lengths);
        // Every sample is sent once, in order.
        float expected_first = 0;
        for (std::size_t i = 0; i < firsts.size(); ++i) {
            EXPECT_EQ(firsts[i], expected_first);
            expected_first += static_cast<float>(lengths[i]);
        }
        EXPECT_FLOAT_EQ(finished->duration_seconds, static_cast<float>(c.samples) / 16000);
    }
}

// A model may time past its window (Whisper hears every window as 30 s): each segment and word
// is kept inside its window, so none reaches into the next one or past the file's end. Lengths
// where a window's start plus its length in float rounds past the next start are among them.
TEST(TranscriptionRun, TimesStayInsideTheirWindowAndTheFile) {
    constexpr std::size_t kWindow = 480000, kShortest = 16000;
    for (std::size_t samples : {std::size_t{1026341}, kWindow, std::size_t{1000}, kWindow + 48, 2 * kWindow + 17}) {
        SCOPED_TRACE(samples);
        TranscriptionRun run;
        run.audio = samples_of(std::vector<float>(samples, 1.0f));
        auto finished = run_windows(run, kWindow, every_window, [](registry::TranscriptionOptions, audio::AudioBuffer)
                                                                    -> std::expected<registry::TranscriptionResult, RunFailure> {
            config::Segment early{.start = -1, .end = 2, .text = "early", .words = {{"early", -1, 2, std::nullopt}}};
            config::Segment late{.start = 3, .end = 40, .text = "late", .words = {{"late", 3, 40, std::nullopt}}};
            return registry::TranscriptionResult{.text = "", .segments = {early, late}, .language = "en", .decode_detail = std::nullopt};
        }, kShortest);
        ASSERT_TRUE(finished.has_value()) << finished.error().message;
        EXPECT_FLOAT_EQ(finished->duration_seconds, static_cast<float>(samples) / 16000);
        float previous_end = 0;
        for (const config::Segment& segment : finished->segments) {
            EXPECT_GE(segment.start, previous_end) << segment.text;
            EXPECT_LE(segment.start, segment.end) << segment.text;
            EXPECT_LE(segment.end, finished->duration_seconds) << segment.text;
            ASSERT_EQ(segment.words.size(), 1u);
            EXPECT_EQ(segment.words[0].start, segment.start);
            EXPECT_EQ(segment.words[0].end, segment.end);
            previous_end = segment.end;
        }
    }
}

// A NaN time, which a clamp lets through, takes its window's edge on its side: a start the
// window's start, an end the window's end. The second window starts at 30 s and ends at 31 s.
TEST(TranscriptionRun, ANanTimeTakesItsWindowsEdge) {
    constexpr std::size_t kWindow = 480000, kShortest = 16000;
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float start, end;
        float window_start, window_end;  // what the second window's segment gets
    } cases[] = {
        {kNan, 0.5f, 30.0f, 30.5f},
        {0.25f, kNan, 30.25f, 31.0f},
        {kNan, kNan, 30.0f, 31.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << " " << c.end);
        TranscriptionRun run;
        run.audio = samples_of(std::vector<float>(kWindow + 16000, 1.0f));
        auto finished = run_windows(run, kWindow, every_window, [&](registry::TranscriptionOptions, audio::AudioBuffer)
                                                                    -> std::expected<registry::TranscriptionResult, RunFailure> {
            config::Segment said{.start = c.start, .end = c.end, .text = "said", .words = {{"said", c.start, c.end, std::nullopt}}};
            return registry::TranscriptionResult{.text = "", .segments = {said}, .language = "en", .decode_detail = std::nullopt};
        }, kShortest);
        ASSERT_TRUE(finished.has_value()) << finished.error().message;
        ASSERT_EQ(finished->segments.size(), 2u);
        const config::Segment& second = finished->segments[1];
        EXPECT_FLOAT_EQ(second.start, c.window_start);
        EXPECT_FLOAT_EQ(second.end, c.window_end);
        ASSERT_EQ(second.words.size(), 1u);
        EXPECT_FLOAT_EQ(second.words[0].start, c.window_start);
        EXPECT_FLOAT_EQ(second.words[0].end, c.window_end);
        EXPECT_FLOAT_EQ(finished->segments[0].start, c.window_start - 30.0f);
    }
}

// Audio that fails to decode part-way is the request's fault; a failing detector is not.
TEST(TranscriptionRun, FailuresPartWayEndTheRunWithTheirCause) {
    const SpeechCheck broken_detector = [](std::span<const float>) -> std::expected<bool, std::string> {
        return std::unexpected(std::string("the voice-activity detector failed"));
    };
    struct Case {
        const char* name;
        AudioWindows audio;
        SpeechCheck check;
        std::string message;
        bool refused;
        std::size_t transcribed;
    } cases[] = {
        {"truncated audio",
         [calls = 0](std::size_t max) mutable -> std::expected<std::vector<float>, std::string> {
             if (calls++ == 0) return std::vector<float>(max, 1.0f);
             return std::unexpected(std::string("the media is truncated"));
         },
         every_window, "the media is truncated", true, 1},
        {"detector failure", samples_of(std::vector<float>(8, 1.0f)), broken_detector, "the voice-activity detector failed", false, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptionRun run;
        run.audio = c.audio;
        NamingTranscriber transcriber;
        auto finished = run_windows(run, 4, c.check, std::ref(transcriber));
        ASSERT_FALSE(finished.has_value());
        EXPECT_EQ(finished.error().message, c.message);
        EXPECT_EQ(finished.error().refused, c.refused);
        EXPECT_EQ(transcriber.seen.size(), c.transcribed);
    }
}

// Only a window still under the shortest length after tail sharing (a file that short) is put to the
// model's refusal, and before the speech check: silence too short for the model is refused, not skipped.
TEST(TranscriptionRun, AWindowTooShortForTheModelIsRefusedBeforeTheSpeechCheck) {
    struct Case {
        const char* name;
        std::size_t samples;
        bool model_refuses;
        std::vector<std::size_t> put_to_refusal;
        std::size_t checked;
        bool refused;
    } cases[] = {
        {"a file under the shortest, refused", 50, true, {50}, 0, true},
        {"a file under the shortest, accepted", 50, false, {50}, 1, false},
        {"a short tail shared with the window before", 1050, true, {}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TranscriptionRun run;
        run.audio = samples_of(std::vector<float>(c.samples, 1.0f));
        std::vector<std::size_t> put;
        const WindowRefusal refusal = [&](std::size_t samples) -> std::optional<RunFailure> {
            put.push_back(samples);
            if (!c.model_refuses) return std::nullopt;
            return RunFailure{"audio too short", true};
        };
        std::size_t checked = 0;
        const SpeechCheck silence = [&](std::span<const float>) -> std::expected<bool, std::string> {
            ++checked;
            return false;
        };
        NamingTranscriber transcriber;
        auto finished = run_windows(run, 1000, silence, std::ref(transcriber), 100, refusal);
        EXPECT_EQ(put, c.put_to_refusal);
        EXPECT_EQ(checked, c.checked);
        EXPECT_TRUE(transcriber.seen.empty());
        ASSERT_EQ(finished.has_value(), !c.refused);
        if (c.refused) {
            EXPECT_EQ(finished.error().message, "audio too short");
            EXPECT_TRUE(finished.error().refused);
        } else {
            EXPECT_EQ(finished->text, "");
        }
    }
}

// A cancel that stops the detector mid-window ends the run as canceled, not as a failure.
TEST(TranscriptionRun, ACancelDuringTheSpeechCheckIsACancel) {
    TranscriptionRun run;
    run.audio = samples_of(std::vector<float>(8, 1.0f));
    run.cancel = ggml_runtime::new_job_cancel_token();
    const SpeechCheck aborted = [&](std::span<const float>) -> std::expected<bool, std::string> {
        ggml_runtime::request_cancel(run.cancel);
        return std::unexpected(std::string("the voice-activity detector failed: ggml graph compute aborted by cancel request"));
    };
    NamingTranscriber transcriber;
    auto finished = run_windows(run, 4, aborted, std::ref(transcriber));
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().message, kCanceledText);
    EXPECT_TRUE(transcriber.seen.empty());
}

}  // namespace
}  // namespace vestral::kernel

namespace vestral::kernel {
namespace {

// One window whose model gives the segments `texts`, each with the same text as its one word.
std::expected<FinishedTranscript, RunFailure> run_of_segments(const std::vector<std::string>& texts) {
    TranscriptionRun run;
    run.audio = samples_of(std::vector<float>(4, 0.0f));
    return run_windows(run, 4, every_window, [&](registry::TranscriptionOptions, audio::AudioBuffer) -> std::expected<registry::TranscriptionResult, RunFailure> {
        registry::TranscriptionResult result{.text = "", .segments = {}, .language = "en", .decode_detail = std::nullopt};
        for (const std::string& text : texts) result.segments.push_back({.start = 0, .end = 0, .text = text, .words = {{text, 0, 0, std::nullopt}}});
        return result;
    });
}

// Bytes that end inside a character, or never were UTF-8, become U+FFFD in the text, the
// segments and their words, so no reply or history body carries them.
TEST(TranscriptionRun, TextThatIsNotUtf8BecomesReplacementCharacters) {
    auto finished = run_of_segments({"caf\xC3", "\xFF ok \xE4\xB8"});
    ASSERT_TRUE(finished.has_value()) << finished.error().message;
    EXPECT_EQ(finished->text, "caf\uFFFD \uFFFD ok \uFFFD");
    ASSERT_EQ(finished->segments.size(), 2u);
    EXPECT_EQ(finished->segments[0].text, "caf\uFFFD");
    EXPECT_EQ(finished->segments[0].words[0].word, "caf\uFFFD");
    EXPECT_EQ(finished->segments[1].words[0].word, "\uFFFD ok \uFFFD");
    EXPECT_TRUE(json::parse(render_transcript(*finished, config::ResponseFormat::VerboseJson).body).has_value());
}

}  // namespace
}  // namespace vestral::kernel
