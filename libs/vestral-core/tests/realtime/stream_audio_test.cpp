/*
 * Checks the small helpers that streaming transcription leans on between decodes. One group works
 * on held audio: dropping what lies before a time, and cutting a window from the tail for the next
 * decode. The other works on text at the seam between two windows: removing words already
 * committed, dropping join punctuation, and picking the last committed words as context. The tests
 * run tables of inputs and results, and fresh audio is built wherever a call changes it.
 */
#include <gtest/gtest.h>

#include "streaming/audio_accumulator.h"
#include "streaming/committed_text.h"

namespace vestral::streaming {
namespace {

// Gives an accumulator that has taken one frame, at 16 samples per millisecond. Each sample's
// value is its own index, so the first value left after a trim tells how many samples went. The
// index fits int16_t up to 32767, so values stay distinct for durations under 2048 ms.
StreamingAudioAccumulator held(uint64_t first_ms, uint64_t duration_ms) {
    StreamingAudioAccumulator audio;
    realtime::RealtimeAudioFrame frame{.samples = {}, .seq = 4, .start_ms = first_ms, .sample_rate_hz = 16000};
    for (uint64_t i = 0; i < duration_ms * 16; ++i) frame.samples.push_back(static_cast<int16_t>(i));
    EXPECT_FALSE(realtime::accept_realtime_frame(audio, frame));
    return audio;
}

// A trim moves only the front of the held audio. The expected next sequence and start time stay 5
// and 1100 even when no sample is left, so the following frame still joins on.
TEST(StreamingAudioAccumulator, TrimKeepsTheTimeLine) {
    struct Case {
        uint64_t trim_ms;
        std::optional<uint64_t> first_start_ms;
        size_t samples;
    };
    const Case cases[] = {
        {1000, 1000, 1600},  // at the first sample: nothing happens
        {900, 1000, 1600},
        {1040, 1040, 960},
        {5000, std::nullopt, 0},  // past the end: everything goes
    };
    for (const auto& c : cases) {
        auto audio = held(1000, 100);
        trim_audio_before(audio, c.trim_ms);
        EXPECT_EQ(audio.first_start_ms, c.first_start_ms) << c.trim_ms;
        EXPECT_EQ(audio.samples.size(), c.samples) << c.trim_ms;
        EXPECT_EQ(audio.next_seq, 5u);
        EXPECT_EQ(audio.next_start_ms, 1100u);
    }
    auto audio = held(1000, 100);
    trim_audio_before(audio, 1040);
    // 40 ms at 16 samples each are gone, so the front is sample 640 and 1600 - 640 = 960 remain.
    EXPECT_EQ(audio.samples.front(), 640);
}

// The last 2 ms of 160 samples are 32 samples, starting at index 128. Asking for more than is held
// gives all 160.
TEST(StreamingAudioAccumulator, TailWindowConvertsTheLastSamples) {
    auto audio = held(0, 10);
    const auto window = tail_window(audio, 2);
    const auto samples = audio::audio_samples_slice(window.samples);
    ASSERT_EQ(samples.size(), 32u);
    EXPECT_FLOAT_EQ(samples.front(), 128.0f / 32768.0f);
    EXPECT_EQ(window.sample_rate_hz, 16000u);
    EXPECT_EQ(audio::audio_samples_slice(tail_window(audio, 1000).samples).size(), 160u);
}

// No value means the buffer already fits the limit and can be used as it is. The tail is labelled
// 16 kHz mono whatever the buffer says, here 8000 Hz and two channels.
TEST(AudioTailWindow, CopiesOnlyWhenTheBufferIsLonger) {
    const audio::AudioBuffer buffer{audio::AudioSamples::shared({1, 2, 3, 4}), 8000, 2};
    EXPECT_FALSE(audio::audio_tail_window(buffer, 4));
    EXPECT_FALSE(audio::audio_tail_window(buffer, 9));
    const auto tail = audio::audio_tail_window(buffer, 3);
    ASSERT_TRUE(tail);
    const auto samples = audio::audio_samples_slice(tail->samples);
    EXPECT_EQ(std::vector<float>(samples.begin(), samples.end()), (std::vector<float>{2, 3, 4}));
    EXPECT_EQ(tail->sample_rate_hz, 16000u);
    EXPECT_EQ(tail->channels, 1u);
}

TEST(StripCommittedOverlap, RemovesOnlyAnExactRepeat) {
    struct Case {
        std::string committed, text, expected;
    };
    // Punctuation ending the committed text does not block a match, and join marks after the
    // repeat go with it. Letter case must agree. The 13 letters in the sixth row fail because
    // their last 12 do not begin the text, while the seventh row repeats exactly 12.
    const Case cases[] = {
        {"we went home?", "home, and then", " and then"},
        {"we went home?", "Home, and then", "Home, and then"},
        {"", "anything", "anything"},
        {"text", "", ""},
        {"is it 你好。", "你好。！再见", "再见"},
        {"xx abcdefghijklm", "abcdefghijklm rest", "abcdefghijklm rest"},  // 12 characters at most
        {"x d-efghijklmnop", "efghijklmnop rest", " rest"},
        {"same", "same", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_committed_overlap(c.committed, c.text), c.expected) << c.committed << " | " << c.text;
}

// Seen in live captions of the tiny Whisper model: "two hundred and eight" then "eighty one"
// became "y one", and "a green sna" took "ke" from the next window.
TEST(StripCommittedOverlap, NeverTakesPartOfAWord) {
    struct Case {
        std::string committed, text, expected;
    };
    // A match counts only if both its ends fall where a word may be cut. Removing "eight" from
    // "eighty one" would leave "y one", so nothing is removed.
    const Case cases[] = {
        {"two hundred and eight", "eighty one", "eighty one"},  // the repeat would end inside a word
        {"the cat", "at home", "at home"},                      // or begin inside one
        {"two hundred and eight", "eight one", " one"},         // a whole word repeats
        {"caf\u00E9", "\u00E9s", "\u00E9s"},                     // letters beyond ASCII are letters too
        {"is it \u4F60\u597D\u4E16\u754C", "\u4E16\u754C\u548C\u5E73", "\u548C\u5E73"},  // Chinese has no spaces: any character is a cut
        {"\u0E2A\u0E27\u0E31\u0E2A", "\u0E31\u0E2A\u0E14\u0E35", "\u0E14\u0E35"},  // nor has Thai
    };
    for (const auto& c : cases) EXPECT_EQ(strip_committed_overlap(c.committed, c.text), c.expected) << c.committed << " | " << c.text;
}

TEST(TrimLeadingJoinPunctuation, DropsOnlyTheLeadingRunOfTheTenMarks) {
    struct Case {
        std::string_view text, expected;
    };
    const Case cases[] = {
        {"\uFF0C\u3002ok", "ok"},
        {", ok", " ok"},  // white space ends the run
        {".ok", ".ok"},
        {":ok", ":ok"},
        {"\u3001ok", "\u3001ok"},
        {"\uFF0Eok", "\uFF0Eok"},
        {"\uFF1Aok", "\uFF1Aok"},
        {"ok!", "ok!"},
        {",\u2026\uFF1Fok, then", "ok, then"},
        {"!;?\uFF01\uFF1Bx", "x"},
        {"\u2026??", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto trimmed = trim_leading_join_punctuation(c.text);
        EXPECT_EQ(trimmed, c.expected) << c.text;
        // Equal end pointers show that nothing was copied, even when the whole text is trimmed and
        // there is no content to compare.
        EXPECT_EQ(trimmed.data() + trimmed.size(), c.text.data() + c.text.size()) << "a view of the input's tail";
    }
}

TEST(RecentContextWords, TakesTheLastWordsOfTheCommittedText) {
    // Without a word limit there is no context at all, and blank text gives none either. The
    // ideographic space separates words like an ASCII one, and the chosen words are joined by
    // single spaces.
    EXPECT_EQ(recent_context_words(std::nullopt, "one two"), std::nullopt);
    EXPECT_EQ(recent_context_words(2, "  \u3000 "), std::nullopt);
    EXPECT_EQ(recent_context_words(2, " one  two\u3000three "), "two three");
    EXPECT_EQ(recent_context_words(5, "one two"), "one two");
}

}  // namespace
}  // namespace vestral::streaming
