/*
 * Turns chunks of samples into speech probabilities, with the session carrying over whatever a
 * chunk leaves unfinished. A step scales PCM16, appends it to the raw buffer, computes and
 * normalizes features over that buffer, runs the graph with the session's caches and then drops
 * the consumed samples. Warm-up sends silence through the same steps, and a reset is needed
 * between streams so that one does not continue the other.
 */
#include "vad/streaming.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "audio/audio_buffer.h"
#include "common/assert.h"
#include "vad/resource_lease.h"

namespace vestral::vad {

std::expected<StreamVadStepOutput, StreamVadError> stream_vad_streaming_step(FireRedRealtimeVadRuntime& runtime,
                                                                            std::span<const int16_t> samples) {
    return stream_vad_streaming_step(runtime.session, runtime.graph, samples);
}

std::expected<StreamVadStepOutput, StreamVadError> stream_vad_streaming_step(StreamVadSession& s, StreamVadGraphRuntime& graph,
                                                                            std::span<const int16_t> samples) {
    std::vector<float> scaled(samples.size());
    // Maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    std::transform(samples.begin(), samples.end(), scaled.begin(), [](int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); });
    auto probabilities = stream_vad_score_frames(s, graph, scaled);
    if (!probabilities) return std::unexpected(std::move(probabilities.error()));
    // The probability may date from an earlier chunk; the flag tells whether this chunk completed
    // at least one frame.
    return StreamVadStepOutput{s.last_probability, !probabilities->empty()};
}

std::expected<std::vector<float>, StreamVadError> stream_vad_score_frames(StreamVadSession& s, StreamVadGraphRuntime& graph,
                                                                         std::span<const float> samples) {
    s.raw_buffer.insert(s.raw_buffer.end(), samples.begin(), samples.end());
    // Too little audio is no error: the samples stay buffered and count towards the next call.
    if (s.raw_buffer.size() < kStreamVadFrameSamples) return std::vector<float>{};
    auto fbank = audio_frontend::compute_kaldi_fbank(s.model->fbank, s.raw_buffer);
    if (!fbank || fbank->frames == 0) return std::vector<float>{};
    std::vector<float>& x = fbank->values;
    const auto& mean = s.model->weights.cmvn_mean;
    const auto& inv_stddev = s.model->weights.cmvn_inv_stddev;
    // Rows are normalized in place, so the finite check after the graph run reads these normalized
    // values.
    for (std::size_t i = 0; i + kStreamVadInputWidth <= x.size(); i += kStreamVadInputWidth) {
        for (std::size_t d = 0; d < kStreamVadInputWidth; ++d) x[i + d] = (x[i + d] - mean[d]) * inv_stddev[d];
    }
    auto probabilities = stream_vad_step_graph(graph, x, fbank->frames, s.caches);
    if (!probabilities) {
        return std::unexpected(StreamVadError{StreamVadError::DeviceGraph{probabilities.error().to_string()},
                                              poisons_runtime(probabilities.error())});
    }
    VESTRAL_ASSERT(!probabilities->empty(), "n_frames > 0 implies non-empty probs");
    // Samples far past full scale overflow a frame's energies: whatever the network makes of those
    // infinities, such a frame is no speech.
    for (std::size_t t = 0; t < probabilities->size(); ++t) {
        const auto row = std::span(x).subspan(t * kStreamVadInputWidth, kStreamVadInputWidth);
        if (audio::has_non_finite_sample(row)) (*probabilities)[t] = 0.0f;
    }
    // Taken after the loop above, so an overflowed last frame is remembered as 0.
    s.last_probability = probabilities->back();
    // Drops one hop per scored frame rather than a full frame length: after two frames, two hops
    // go and the rest stays for the frames that follow.
    s.raw_buffer.erase(s.raw_buffer.begin(), s.raw_buffer.begin() + static_cast<std::ptrdiff_t>(fbank->frames * kStreamVadHopSamples));
    return std::move(*probabilities);
}

std::expected<void, StreamVadError> warm_up_stream_vad(FireRedRealtimeVadRuntime& runtime, uint64_t frame_samples) {
    // Also keeps the division below from dividing by zero.
    if (frame_samples == 0) {
        return std::unexpected(StreamVadError{StreamVadError::RealtimeRuntime{"realtime VAD frame must contain at least one sample"}});
    }
    // Rounds up to the calls that fill one frame, then adds one more. Chunks of exactly
    // kStreamVadFrameSamples give 1 + 1 = 2 calls, and chunks of half that size give 2 + 1 = 3.
    const uint64_t calls = (kStreamVadFrameSamples + frame_samples - 1) / frame_samples + 1;
    // The warm-up holds its receipt entry while it computes.
    const auto lease = realtime_vad_resource_identity("firered-stream-vad.realtime.warmup",
                                                      fmt::format("frame-samples={}", frame_samples), "pre-output candidate validation");
    const std::vector<int16_t> silence(frame_samples, 0);
    for (uint64_t i = 0; i < calls; ++i) {
        if (auto step = stream_vad_streaming_step(runtime, silence); !step) return std::unexpected(step.error());
    }
    return {};
}

// Empties each block cache but keeps the number of caches, and leaves the model reference alone,
// so the session can be used again at once.
void reset_stream_vad_session(StreamVadSession& session) {
    session.caches.fsmn1_cache.clear();
    for (std::vector<float>& cache : session.caches.block_caches) cache.clear();
    session.raw_buffer.clear();
    session.last_probability = 0.0f;
}

}  // namespace vestral::vad
