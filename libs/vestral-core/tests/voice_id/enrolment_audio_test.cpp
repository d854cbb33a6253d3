// The enrolment WAV walk under the front end's rules, and the stretches of a recording an
// enrolment hears.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "voice_id/enrolment_audio.h"

namespace vestral::voice_id {
namespace {

// Copies the number's bytes in the machine's own order, which matches WAV's little-endian order
// only on a little-endian machine.
std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string u16(std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
// The size field is the body's length alone. An odd body needs a padding byte after it, which the
// caller adds.
std::string chunk(std::string_view id, const std::string& body) { return std::string(id) + u32(static_cast<std::uint32_t>(body.size())) + body; }
// Lays out the 16 bytes of a plain fmt body. For 16 kHz mono with 16 bits the derived fields are
// 32000 bytes per second and 2 bytes per sample frame.
std::string fmt_body(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    return u16(format) + u16(channels) + u32(rate) + u32(rate * channels * bits / 8) + u16(static_cast<std::uint16_t>(channels * bits / 8)) + u16(bits);
}
// The outer size counts the four letters of WAVE and the chunks, but not the first 8 bytes.
std::string riff(const std::string& chunks) { return "RIFF" + u32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks; }
std::string pcm(std::size_t samples, std::int16_t value = 1000) {
    std::string out;
    for (std::size_t i = 0; i < samples; ++i) out += u16(static_cast<std::uint16_t>(value));
    return out;
}

TEST(EnrolmentWav, RefusalsSayWhatTheFrontEndSays) {
    const std::string mono = chunk("fmt ", fmt_body(1, 1, 16000, 16));
    struct Case {
        std::string bytes;
        unsigned status;
        std::string text;
    };
    // Each input gets past the checks before the one it is meant for. RIFX with 40 zero bytes is
    // exactly 44 long, so it fails on its letters and not its length. The stereo file holds enough
    // samples to be long enough, so it is refused for its format. The last has 159840 / 16000 =
    // 9.99 seconds.
    for (const auto& c : std::vector<Case>{
             {"RIFF", 400, "Voice ID enrollment audio was not a WAV file. Expected at least 44 bytes, got 4."},
             {"RIFX" + std::string(40, '\0'), 400, "Voice ID enrollment audio was not a WAV file. Expected RIFF/WAVE header."},
             {riff(mono + "data" + u32(1000) + pcm(10)), 400, "Voice ID enrollment WAV chunks were invalid. Chunk data extends past the end of the file."},
             {riff(chunk("fmt ", std::string(14, '\0')) + chunk("data", pcm(20))), 400,
              "Voice ID enrollment WAV fmt chunk was invalid. Expected fmt chunk >= 16 bytes, got 14."},
             {riff(mono + chunk("LIST", std::string(12, 'x'))), 400, "Voice ID enrollment WAV was missing required chunks. Expected fmt and data chunks."},
             {riff(chunk("fmt ", fmt_body(1, 2, 44100, 16)) + chunk("data", pcm(160000 * 2))), 415,
              "Voice ID enrollment audio must be 16 kHz mono PCM16 WAV. Got format=1, sample_rate=44100, channels=2, bits=16."},
             {riff(mono + chunk("data", pcm(159840))), 422, "Voice ID enrollment recording is too short. Need at least 10s of WAV audio; got 9.99s."},
         }) {
        auto read = read_enrolment_wav(c.bytes);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().status, c.status) << c.text;
        EXPECT_EQ(read.error().text, c.text);
    }
}

TEST(EnrolmentWav, OddChunksArePaddedAndDataChunksJoin) {
    // The LIST chunk states 3 bytes and is followed by one of padding; a walk that did not skip it
    // would look for the next chunk one byte early. The data chunks last 6.25 and 3.75 seconds, so
    // only joined do they reach the ten seconds required.
    const std::string bytes = riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("LIST", "abc") + std::string(1, '\0') + chunk("data", pcm(100000, 16384)) +
                                   chunk("data", pcm(60000, -32768)));
    auto samples = read_enrolment_wav(bytes);
    ASSERT_TRUE(samples) << samples.error().text;
    ASSERT_EQ(samples->size(), 160000u);
    // Samples are divided by 32768: 16384 becomes 0.5 and -32768 becomes -1. The first and last
    // values also show that the chunks were joined in file order.
    EXPECT_EQ(samples->front(), 0.5f);
    EXPECT_EQ(samples->back(), -1.0f);
}

TEST(EnrolmentIntervals, SortedMergedAndCutToTheAudio) {
    // Asking for no stretch means the whole recording, as one interval.
    EXPECT_EQ(enrolment_intervals({}, 12.5)->size(), 1u);
    EXPECT_EQ(enrolment_intervals({}, 12.5)->front().end, 12.5);
    // Sorted by start, 1-3 and 2.5-4 overlap and become 1-4, 5-6 stands alone, and 8-20 is cut to
    // the audio's end at 12.5.
    const std::vector<Interval> asked{{8, 20}, {1, 3}, {2.5, 4}, {5, 6}};
    auto merged = enrolment_intervals(asked, 12.5);
    ASSERT_TRUE(merged);
    ASSERT_EQ(merged->size(), 3u);
    EXPECT_EQ((*merged)[0].start, 1);
    EXPECT_EQ((*merged)[0].end, 4);
    EXPECT_EQ((*merged)[2].end, 12.5);
    // One stretch beyond the end refuses the whole request, though the first stretch is usable.
    const std::vector<Interval> late{{1, 2}, {13, 14}};
    auto refused = enrolment_intervals(late, 12.5);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("starts after the audio"), std::string::npos);
}

// However long the recording, an enrolment hears its earliest ten minutes: a whole day's file is
// not held in memory.
TEST(EnrolmentIntervals, AtMostTheEarliestTenMinutesAreHeard) {
    // The value named day is twelve hours, 43200 seconds. Infinity stands for a file whose length
    // is not known.
    const double day = 12 * 3600.0, inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<Interval> asked;
        double seconds;
        std::vector<std::pair<double, double>> heard;
    };
    const std::vector<Case> cases = {
        {"all of a long file", {}, day, {{0, 600}}},
        {"all of a file of unknown length", {}, inf, {{0, 600}}},
        {"stretches past the budget", {{1000, 1500}, {0, 400}, {2000, 3000}}, day, {{0, 400}, {1000, 1200}}},
        {"one long stretch", {{30, day}}, inf, {{30, 630}}},
        {"just the budget", {{0, 300}, {400, 700}, {800, 900}}, day, {{0, 300}, {400, 700}}},
    };
    // The budget is 600 seconds of heard audio, not a position in the file: 0-400 uses 400, so
    // 1000-1500 is cut to 1000-1200 and the third stretch is dropped. A stretch starting at 30 may
    // run to 630. When the budget is used up exactly, no empty stretch is added.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto heard = enrolment_intervals(c.asked, c.seconds);
        ASSERT_TRUE(heard) << heard.error();
        std::vector<std::pair<double, double>> got;
        for (const Interval& i : *heard) got.emplace_back(i.start, i.end);
        EXPECT_EQ(got, c.heard);
    }
}

TEST(EnrolmentWav, AtMostTheFirstTenMinutesAreRead) {
    const std::string mono = chunk("fmt ", fmt_body(1, 1, 16000, 16));
    // The file lasts 601 seconds. The extra second is left out without an error, so a recording
    // that is too long is still accepted.
    auto samples = read_enrolment_wav(riff(mono + chunk("data", pcm(16000 * 601, 16384))));
    ASSERT_TRUE(samples) << samples.error().text;
    EXPECT_EQ(samples->size(), 16000u * 600);
    EXPECT_EQ(samples->back(), 0.5f);
}

}  // namespace
}  // namespace vestral::voice_id
