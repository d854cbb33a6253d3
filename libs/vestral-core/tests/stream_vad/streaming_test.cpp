/*
 * Feeds synthetic audio to the streaming voice activity detector and pins down when it scores a
 * frame, what stays buffered and how it recovers. Samples gather in the session's raw buffer; a
 * frame needs 400 of them, and scoring one drops 160 from the front, so the rest overlaps into the
 * next frame. The session also carries the caches and the last probability from call to call,
 * while the graph counts how often it was built. Most tests run two runtimes with equal weights
 * over the same audio and compare what they end with.
 */
#include <gtest/gtest.h>

#include "ggml_runtime/job_cancel.h"
#include "stream_vad_fixture.h"

namespace vestral::vad {
namespace {

using test::new_runtime;

// The argument is fixed, so separate calls give models with equal weights. Tests that compare two
// runtimes rely on this: with different weights their probabilities would differ whatever the
// chunking.
std::shared_ptr<const EmbeddedStreamVadModel> random_model() {
    return new_embedded_stream_vad_model(test::random_weights(11));
}

// A failed step is recorded as a test failure and the test goes on with a probability of -1, which
// no real score equals. The check is an EXPECT because the fatal ASSERT macros only work in
// functions returning void.
StreamVadStepOutput step(FireRedRealtimeVadRuntime& rt, std::span<const int16_t> samples) {
    auto out = stream_vad_streaming_step(rt, samples);
    EXPECT_TRUE(out) << out.error().to_string();
    return out.value_or(StreamVadStepOutput{-1.0f, false});
}

TEST(StreamVadStreaming, FirstFrameNeeds400Samples) {
    auto rt = new_runtime(random_model());
    const std::vector<int16_t> audio = test::varying_noise(400, 1);
    StreamVadStepOutput first = step(rt, std::span(audio).first(399));
    EXPECT_EQ(first.probability, 0.0f);
    EXPECT_FALSE(first.scored);
    StreamVadStepOutput second = step(rt, std::span(audio).last(1));
    EXPECT_TRUE(second.scored);
    EXPECT_EQ(second.probability, rt.session.last_probability);
    // 400 samples came in and the scored frame released 160, so 240 wait for the next frame.
    EXPECT_EQ(rt.session.raw_buffer.size(), 240u);
    EXPECT_EQ(rt.session.caches.fsmn1_cache.size(), 2432u);
}

TEST(StreamVadStreaming, CadencesOfTheRealtimeFrameSizes) {
    const struct {
        std::size_t chunk;
        std::vector<bool> scored;
        std::vector<std::size_t> buffered;
    } cases[] = {
        {160, {false, false, true, true, true}, {160, 320, 320, 320, 320}},
        {320, {false, true, true, true}, {320, 320, 320, 320}},
        {480, {true, true, true}, {320, 320, 320}},
    };
    // Traced for chunks of 160: the buffer holds 160, then 320, then 480, which scores a frame and
    // leaves 320; from there each call completes one more frame. Chunks of 320 complete two frames
    // per scoring call, as 640 samples hold frames at 0 and 160.
    for (const auto& c : cases) {
        auto rt = new_runtime(random_model());
        const std::vector<int16_t> audio = test::varying_noise(c.chunk * c.scored.size(), 2);
        for (std::size_t i = 0; i < c.scored.size(); ++i) {
            StreamVadStepOutput out = step(rt, std::span(audio).subspan(i * c.chunk, c.chunk));
            EXPECT_EQ(out.scored, c.scored[i]) << c.chunk << " call " << i;
            EXPECT_EQ(rt.session.raw_buffer.size(), c.buffered[i]) << c.chunk << " call " << i;
        }
        // Chunks of 480 complete one frame in the first call (480 samples) and three in each later
        // one (320 + 480 = 800), hence two builds. With the other sizes, the scoring calls of a
        // run have the same frame count and one build serves them.
        EXPECT_EQ(rt.graph.graph_builds, c.chunk == 480 ? 2u : 1u) << c.chunk;
    }
}

TEST(StreamVadStreaming, ChunkingDoesNotChangeTheScoredFrames) {
    const std::vector<int16_t> audio = test::varying_noise(16000, 3);
    std::vector<std::pair<std::size_t, float>> results;
    for (std::size_t chunk : {std::size_t{160}, std::size_t{480}, audio.size()}) {
        auto rt = new_runtime(random_model());
        for (std::size_t at = 0; at < audio.size(); at += chunk) {
            // 16000 is no multiple of 480, so the last chunk of that run is cut to the 160 samples
            // left.
            step(rt, std::span(audio).subspan(at, std::min(chunk, audio.size() - at)));
        }
        results.emplace_back(rt.session.raw_buffer.size(), rt.session.last_probability);
    }
    for (std::size_t i = 1; i < results.size(); ++i) {
        EXPECT_EQ(results[i].first, results[0].first);
        // Frames are computed in groups of different sizes here, so the probabilities may differ
        // by rounding; the buffered sample count has to match exactly.
        EXPECT_NEAR(results[i].second, results[0].second, 1e-5);
    }
    // An output stuck at 0.5 would pass the comparisons above, so this keeps them meaningful.
    EXPECT_GT(std::abs(results[0].second - 0.5f), 1e-3) << "the probability should depend on the audio";
}

// A long chunk scores every frame it completes, each as a hop-by-hop stream scores it.
TEST(StreamVadStreaming, ALongChunkGivesEveryFramesProbability) {
    const std::vector<int16_t> audio = test::varying_noise(16000, 6);
    auto hops = new_runtime(random_model());
    std::vector<float> expected;
    for (std::size_t at = 0; at < audio.size(); at += kStreamVadHopSamples) {
        StreamVadStepOutput out = step(hops, std::span(audio).subspan(at, kStreamVadHopSamples));
        // The first two hops hold only 320 samples and score nothing. Leaving them out gives 98
        // entries from 100 calls, which line up with the frames of the single long call.
        if (out.scored) expected.push_back(out.probability);
    }
    std::vector<float> scaled(audio.size());
    // stream_vad_score_frames takes floats that are already scaled, while the streaming step takes
    // 16-bit samples and scales them itself. Without the same division the two runs would hear
    // different audio.
    std::transform(audio.begin(), audio.end(), scaled.begin(), [](int16_t v) { return static_cast<float>(v) / 32768.0f; });
    auto whole = new_runtime(random_model());
    auto frames = stream_vad_score_frames(whole.session, whole.graph, scaled);
    ASSERT_TRUE(frames) << frames.error().to_string();
    ASSERT_EQ(frames->size(), expected.size());
    EXPECT_EQ(frames->size(), (audio.size() - kStreamVadFrameSamples) / kStreamVadHopSamples + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR((*frames)[i], expected[i], 1e-5) << "frame " << i;
    EXPECT_EQ(whole.session.last_probability, frames->back());
    EXPECT_EQ(whole.session.raw_buffer.size(), hops.session.raw_buffer.size());
}

// Samples far past full scale overflow the energies of every frame that holds them: those frames
// score no speech, the frames before them score as without the burst.
TEST(StreamVadStreaming, FramesWhoseEnergiesOverflowAreNoSpeech) {
    const std::vector<int16_t> audio = test::varying_noise(2400, 7);
    std::vector<float> scaled(audio.size());
    std::transform(audio.begin(), audio.end(), scaled.begin(), [](int16_t v) { return static_cast<float>(v) / 32768.0f; });
    auto plain = new_runtime(random_model());
    auto expected = stream_vad_score_frames(plain.session, plain.graph, scaled);
    ASSERT_TRUE(expected) << expected.error().to_string();
    constexpr std::size_t kFrom = 1000, kTo = 1040;
    // Squaring 1e30 gives 1e60, far past the largest float of about 3.4e38.
    for (std::size_t i = kFrom; i < kTo; ++i) scaled[i] = i % 2 == 0 ? 1e30f : -1e30f;
    auto rt = new_runtime(random_model());
    auto frames = stream_vad_score_frames(rt.session, rt.graph, scaled);
    ASSERT_TRUE(frames) << frames.error().to_string();
    ASSERT_EQ(frames->size(), expected->size());
    for (std::size_t t = 0; t < frames->size(); ++t) {
        const std::size_t start = t * kStreamVadHopSamples;
        // Frame t covers samples t * 160 up to t * 160 + 400. Frames 4, 5 and 6 start at 640, 800
        // and 960 and overlap the burst at 1000 to 1040; frames 0 to 3 end at 880 or earlier.
        // Frames after the burst are compared with nothing but the count.
        if (start < kTo && start + kStreamVadFrameSamples > kFrom) {
            EXPECT_EQ((*frames)[t], 0.0f) << "frame " << t;
        } else if (start + kStreamVadFrameSamples <= kFrom) {
            EXPECT_EQ((*frames)[t], (*expected)[t]) << "frame " << t;
        }
    }
}

TEST(StreamVadStreaming, SamplesAreScaledBy2ToTheMinus15) {
    auto rt = new_runtime(random_model());
    // Four samples are far too few for a frame, so they stay in the buffer, where their scaled
    // values can be read. The divisions by 32768 are exact in a float, which allows comparing for
    // equality.
    const std::vector<int16_t> extremes{-32768, 32767, 0, 1};
    step(rt, extremes);
    EXPECT_EQ(rt.session.raw_buffer, (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.0f, 1.0f / 32768.0f}));
    // An empty chunk is valid input: it scores nothing here and leaves the buffer alone.
    StreamVadStepOutput empty = step(rt, {});
    EXPECT_FALSE(empty.scored);
    EXPECT_EQ(rt.session.raw_buffer.size(), 4u);
}

TEST(StreamVadStreaming, FailedGraphKeepsTheSamplesForTheNextCall) {
    const std::vector<int16_t> audio = test::varying_noise(559, 4);
    auto rt = new_runtime(random_model());
    step(rt, std::span(audio).first(399));
    {
        // The guard puts the cancelled token in force only inside this block. The retry below has
        // to run after it ends, or it would be aborted too.
        ggml_runtime::JobCancelToken token = ggml_runtime::new_job_cancel_token();
        ggml_runtime::request_cancel(token);
        ggml_runtime::JobCancelTokenGuard guard(token);
        auto failed = stream_vad_streaming_step(rt, std::span(audio).subspan(399));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().to_string(), "firered Stream-VAD device graph failed: ggml graph compute aborted by cancel request");
    }
    // The 160 new samples joined the 399 before the graph ran, and the failure took none away.
    // Probability and caches also stand as before, so a retry starts from a consistent session.
    EXPECT_EQ(rt.session.raw_buffer.size(), 559u);
    EXPECT_EQ(rt.session.last_probability, 0.0f);
    EXPECT_TRUE(rt.session.caches.fsmn1_cache.empty());
    // No new audio is needed to retry: the 559 buffered samples hold one frame, and scoring it
    // leaves 399.
    StreamVadStepOutput retried = step(rt, {});
    EXPECT_TRUE(retried.scored);
    EXPECT_EQ(rt.session.raw_buffer.size(), 399u);

    auto whole = new_runtime(random_model());
    EXPECT_EQ(step(whole, audio).probability, retried.probability);
}

TEST(StreamVadStreaming, WarmUpFeedsOneCallMoreThanTheFirstFrameNeeds) {
    // Buffer left behind: the calls' samples minus 160 per scored frame.
    const struct {
        uint64_t frame_samples;
        std::size_t buffered;
    } cases[] = {{1, 241}, {160, 320}, {320, 320}, {400, 320}, {401, 322}, {480, 320}};
    // Traced for 160: three calls reach 480 samples, the fourth makes 640, two frames are scored
    // and 320 remain. For 401: two calls give 802 samples, three frames are scored and 322 remain.
    // For 1: 401 calls score one frame and leave 241.
    for (const auto& c : cases) {
        auto rt = new_runtime(random_model());
        ASSERT_TRUE(warm_up_stream_vad(rt, c.frame_samples)) << c.frame_samples;
        EXPECT_EQ(rt.session.raw_buffer.size(), c.buffered) << c.frame_samples;
        EXPECT_EQ(rt.session.caches.block_caches[6].size(), 2432u) << c.frame_samples;
    }
    auto rt = new_runtime(random_model());
    auto refused = warm_up_stream_vad(rt, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "firered Stream-VAD realtime runtime failed: realtime VAD frame must contain at least one sample");
    // A size of zero could never fill a frame; it is refused before any sample is buffered or
    // graph built.
    EXPECT_TRUE(rt.session.raw_buffer.empty());
    EXPECT_EQ(rt.graph.graph_builds, 0u);
}

TEST(StreamVadStreaming, ResetSessionStartsOverWithItsCapacities) {
    auto rt = new_runtime(random_model());
    ASSERT_TRUE(warm_up_stream_vad(rt, 160));
    // The session has run on other audio by now. What is left of it must not influence later
    // scores, while the cache keeps its allocated capacity.
    reset_stream_vad_session(rt.session);
    EXPECT_EQ(rt.session.last_probability, 0.0f);
    EXPECT_TRUE(rt.session.raw_buffer.empty());
    EXPECT_EQ(rt.session.caches.block_caches.size(), 7u);
    EXPECT_EQ(rt.session.caches.fsmn1_cache.capacity(), 2432u);
    const std::vector<int16_t> audio = test::varying_noise(480, 5);
    auto fresh = new_runtime(random_model());
    for (std::size_t i = 0; i < 3; ++i) {
        auto chunk = std::span(audio).subspan(i * 160, 160);
        // The reset runtime and a new one get the same chunks, and their probabilities must be
        // exactly equal. Only the third call has the 400 samples a frame needs.
        StreamVadStepOutput a = step(rt, chunk), b = step(fresh, chunk);
        EXPECT_EQ(a.scored, i == 2);
        EXPECT_EQ(a.probability, b.probability);
    }
}

}  // namespace
}  // namespace vestral::vad
