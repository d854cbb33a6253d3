/*
 * Pins the byte counts quoted for the embedded model, a session's buffers, the realtime runtime
 * and the filterbank, together with the texts of refused quotes. The figures are exact, so a
 * change to a buffer's size or element type has to be matched here.
 */
#include <gtest/gtest.h>

#include "stream_vad_fixture.h"
#include "vad/quotes.h"

namespace vestral::vad {
namespace {

// The peak is exactly double what is retained: 2 * 2276263 = 4552526.
TEST(StreamVadQuotes, EmbeddedModelIsTwiceAndOnceTheBlob) {
    auto quote = quote_embedded_stream_vad_model();
    ASSERT_TRUE(quote) << quote.error();
    EXPECT_EQ(quote->resource_id, "firered-stream-vad.embedded-model");
    EXPECT_EQ(quote->peak_bytes, 4552526u);
    EXPECT_EQ(quote->retained_bytes, 2276263u);
}

TEST(StreamVadQuotes, SessionMeasuresCapacities) {
    auto rt = test::new_runtime(test::embedded_model());
    auto fresh = quote_stream_vad_session_buffers(rt.session);
    ASSERT_TRUE(fresh) << fresh.error();
    // Room for 800 float samples, 800 * 4 bytes, before any audio has arrived.
    EXPECT_EQ(*fresh, 3200u);
    const std::vector<int16_t> frame(400, 100);
    ASSERT_TRUE(stream_vad_streaming_step(rt, frame));
    auto stepped = quote_stream_vad_session_buffers(rt.session);
    ASSERT_TRUE(stepped) << stepped.error();
    // The first scored frame fills the eight caches: 3200 + 8 * 2432 * 4 = 81024.
    EXPECT_EQ(*stepped, 81024u);
    reset_stream_vad_session(rt.session);
    // Capacity is what counts, and a reset empties the vectors without freeing them, so the figure
    // stays the same.
    EXPECT_EQ(quote_stream_vad_session_buffers(rt.session).value_or(0), 81024u);
}

// The peak moves in steps and does not simply rise with the frame: 400 and 401 samples give the
// same figure, and it is below the one for 320. What is retained does not depend on the length.
TEST(StreamVadQuotes, RealtimeRuntimeFollowsTheWarmUpLength) {
    const auto model = test::embedded_model();
    const struct {
        uint64_t frame_samples, peak;
    } cases[] = {{160, 2224768}, {320, 2235648}, {480, 2235648}, {1, 2219328}, {400, 2230208}, {401, 2230208}};
    for (const auto& c : cases) {
        auto quote = quote_stream_vad_realtime_runtime(c.frame_samples, model);
        ASSERT_TRUE(quote) << quote.error().to_string();
        EXPECT_EQ(quote->resource_id, fmt::format("aux.firered-stream-vad.realtime-runtime.{}", c.frame_samples));
        EXPECT_EQ(quote->peak_bytes, c.peak) << c.frame_samples;
        EXPECT_EQ(quote->retained_bytes, 1048576u) << c.frame_samples;
    }
}

// The two large counts reach different checks: 2^63 already overflows the warm-up sample count,
// while one sample less passes that and overflows the peak. The null model is reported as weights
// that failed to parse.
TEST(StreamVadQuotes, RealtimeRuntimeRefusals) {
    const struct {
        uint64_t frame_samples;
        bool with_model;
        const char* text;
    } cases[] = {
        {160, false, "firered Stream-VAD realtime runtime failed: vendored Stream-VAD weights failed to parse"},
        {uint64_t{1} << 63, true, "firered Stream-VAD realtime runtime failed: realtime VAD warm-up sample count overflowed"},
        {(uint64_t{1} << 63) - 1, true, "firered Stream-VAD realtime runtime failed: realtime VAD peak memory quote overflowed"},
    };
    for (const auto& c : cases) {
        auto quote = quote_stream_vad_realtime_runtime(c.frame_samples, c.with_model ? test::embedded_model() : nullptr);
        ASSERT_FALSE(quote) << c.frame_samples;
        EXPECT_EQ(quote.error().to_string(), c.text);
    }
}

TEST(StreamVadQuotes, FilterbankEstimateBelowOneFrameKeepsItsBuffers) {
    const auto fbank = audio_frontend::new_kaldi_fbank(audio_frontend::FBANK80_POVEY_OPTIONS);
    // The part that does not depend on the audio, in bytes. The scratch length is asked of the FFT
    // plan because the plan decides it.
    const uint64_t buffers = 512 * 4 + 257 * 8 + fbank.fft_plan->scratch_size() * 8 + 257 * 4 + 400 * 4;
    const struct {
        uint64_t samples, features;
    } cases[] = {{0, 0}, {399, 0}, {400, 320}, {559, 320}, {560, 640}};
    // A frame takes 400 samples and the next starts 160 later, so 559 samples still give one frame
    // of 80 * 4 = 320 bytes and 560 give two. With no frame at all, the working size stays at the
    // fixed buffers rather than 0.
    for (const auto& c : cases) {
        const KaldiFbankBytes bytes = estimate_kaldi_fbank_bytes(fbank, c.samples);
        EXPECT_EQ(bytes.features, c.features) << c.samples;
        EXPECT_EQ(bytes.working, buffers + c.features) << c.samples;
    }
}

}  // namespace
}  // namespace vestral::vad
