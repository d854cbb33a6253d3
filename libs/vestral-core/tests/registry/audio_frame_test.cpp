/*
 * Checks how realtime audio frames are built from PCM16 bytes and how a run of them is held
 * together. The builder turns bytes into a frame or a typed error, which has both a readable text
 * and a JSON form. The continuity state then takes frames one by one, each having to carry the
 * expected sequence number and start time. accept_realtime_frame returns an error when it refuses
 * and nothing when it accepts, so ASSERT_FALSE on it means the frame was taken.
 */
#include "registry/audio_frame.h"

#include <gtest/gtest.h>

#include <limits>

namespace vestral::realtime {
namespace {

// The default of 320 samples lasts 320 / 16 = 20 ms at 16 kHz.
RealtimeAudioFrame frame(uint64_t seq, uint64_t start_ms, size_t samples = 320) {
    return {.samples = std::vector<int16_t>(samples, 1), .seq = seq, .start_ms = start_ms, .sample_rate_hz = 16000};
}

TEST(RealtimeFrameContinuity, RefusedFramesLeaveTheStateAsItWas) {
    RealtimeFrameContinuity state;
    // The first frame sets the starting point, whatever its numbers: 7 makes 8 the next sequence
    // number, and 1000 + 20 ms makes 1020 the next start.
    ASSERT_FALSE(accept_realtime_frame(state, frame(7, 1000)));
    EXPECT_EQ(state.next_seq, 8u);
    EXPECT_EQ(state.next_start_ms, 1020u);

    // The start time is right here, so the refusal can only come from the sequence number.
    const auto jump = accept_realtime_frame(state, frame(9, 1020));
    ASSERT_TRUE(jump);
    EXPECT_EQ(jump->message(), "realtime audio frame sequence jumped: expected seq=8, got seq=9");

    // Sequence number 8 is still the expected one, which shows that the refused 9 did not move the
    // state.
    const auto late = accept_realtime_frame(state, frame(8, 1030));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->message(), "realtime audio frame start time jumped: expected start_ms=1020, got start_ms=1030");
    EXPECT_EQ(state.next_seq, 8u);
    EXPECT_EQ(state.samples.size(), 320u);

    // Frames may differ in length: 480 samples last 30 ms, so the next start is 1050, and the
    // buffer holds 320 + 480 = 800 samples.
    ASSERT_FALSE(accept_realtime_frame(state, frame(8, 1020, 480)));
    EXPECT_EQ(state.next_start_ms, 1050u);
    EXPECT_EQ(state.first_start_ms, 1000u);
    EXPECT_EQ(state.samples.size(), 800u);
}

TEST(RealtimeFrameContinuity, LargestSequenceNumberRepeats) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    RealtimeFrameContinuity state;
    ASSERT_FALSE(accept_realtime_frame(state, frame(kMax, 0)));
    // The expected number stays at the maximum instead of wrapping to 0, so a second frame with
    // the same number is accepted as long as its start time moves on.
    EXPECT_EQ(state.next_seq, kMax);
    EXPECT_FALSE(accept_realtime_frame(state, frame(kMax, 20)));
}

TEST(RealtimeFrameContinuity, EmptyFrameAdvancesOnlyTheSequence) {
    RealtimeFrameContinuity state;
    // No samples means a duration of 0 ms, so the next start stays at 40.
    ASSERT_FALSE(accept_realtime_frame(state, frame(0, 40, 0)));
    EXPECT_EQ(state.next_seq, 1u);
    EXPECT_EQ(state.next_start_ms, 40u);
}

TEST(RealtimeAudioFrameBuilder, RefusesWhatIsNotWholeMillisecond16kMono) {
    struct Case {
        size_t bytes;
        uint32_t rate;
        uint16_t channels;
        std::string text;
        std::string serialized;
    };
    // Each row breaks one rule and keeps the others. 640 bytes are 320 samples, a valid 20 ms; 200
    // bytes are 100 samples, which at 16 samples per millisecond is 6.25 ms.
    const Case cases[] = {
        {3, 16000, 1, "PCM16LE audio requires an even byte length, got 3 bytes.", R"({"OddPcm16ByteLength":{"byte_len":3}})"},
        {640, 44100, 1, "Unsupported realtime sample rate 44100 Hz. V48O accepts normalized 16 kHz audio only.",
         R"({"UnsupportedSampleRate":{"sample_rate_hz":44100}})"},
        {640, 16000, 2, "Unsupported realtime channel count 2. V48O accepts normalized mono audio only.",
         R"({"UnsupportedChannelCount":{"channels":2}})"},
        {200, 16000, 1, "Realtime frame sample count 100 is not an exact millisecond duration at 16000 Hz.",
         R"({"NonIntegralFrameDuration":{"sample_count":100,"sample_rate_hz":16000}})"},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> bytes(c.bytes, 0);
        const auto built = make_realtime_audio_frame(bytes, c.rate, c.channels, 0, 0);
        ASSERT_FALSE(built) << c.text;
        EXPECT_EQ(fmt_realtime_frame_error(built.error()), c.text);
        EXPECT_EQ(serialize_realtime_frame_error(built.error()), c.serialized);
    }
}

TEST(RealtimeAudioFrameBuilder, DecodesLittleEndianSamples) {
    // Low byte first: 00 40 is 0x4000 = 16384, 00 80 is 0x8000 = -32768, ff 7f is 0x7fff = 32767
    // and 01 00 is 1.
    const std::vector<uint8_t> bytes = {0x00, 0x40, 0x00, 0x80, 0xff, 0x7f, 0x01, 0x00};
    std::vector<uint8_t> padded = bytes;
    // The four samples alone last a quarter of a millisecond and would be refused; 32 bytes make
    // 16 samples, exactly 1 ms.
    padded.resize(32, 0);
    const auto built = make_realtime_audio_frame(padded, 16000, 1, 3, 60);
    ASSERT_TRUE(built);
    EXPECT_EQ((std::vector<int16_t>(built->samples.begin(), built->samples.begin() + 4)), (std::vector<int16_t>{16384, -32768, 32767, 1}));
    EXPECT_EQ(built->duration_ms(), 1u);
}

TEST(RealtimeAudioFrameError, UnsupportedDurationListsTheSupportedOnes) {
    // Made directly, since this test is about the two renderings of the list: spaces after the
    // commas in the text, none in the JSON.
    const RealtimeAudioFrameError error{RealtimeAudioFrameError::UnsupportedFrameDuration{25, {10, 20, 30}}};
    EXPECT_EQ(fmt_realtime_frame_error(error), "Unsupported realtime frame duration 25 ms. Use one of: [10, 20, 30].");
    EXPECT_EQ(serialize_realtime_frame_error(error), R"({"UnsupportedFrameDuration":{"duration_ms":25,"supported_ms":[10,20,30]}})");
}

}  // namespace
}  // namespace vestral::realtime
