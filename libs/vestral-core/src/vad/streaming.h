#pragma once
// The streaming step: PCM16 chunks of any size in, the newest frame's speech probability out.
// Leftover samples and the memory caches carry over, so the scored frames do not depend on how
// the audio is cut into chunks.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "registry/model_errors.h"
#include "vad/ggml_runtime.h"
#include "vad/model.h"

namespace vestral::vad {

using registry::StreamVadError;

// A session with the graph runtime that scores it; both used by one thread at a time.
struct FireRedRealtimeVadRuntime {
    StreamVadSession session;
    StreamVadGraphRuntime graph;
};

struct StreamVadStepOutput {
    float probability;  // the session's probability after the call
    bool scored;        // whether this call scored at least one frame
};

inline constexpr std::size_t kStreamVadFrameSamples = 400;
inline constexpr std::size_t kStreamVadHopSamples = 160;

// Samples are appended before anything can fail, so a failed call loses none of them.
std::expected<StreamVadStepOutput, StreamVadError> stream_vad_streaming_step(FireRedRealtimeVadRuntime& runtime,
                                                                            std::span<const int16_t> samples);
// The same step for a session scored by a graph runtime it does not own.
std::expected<StreamVadStepOutput, StreamVadError> stream_vad_streaming_step(StreamVadSession& session,
                                                                            StreamVadGraphRuntime& graph,
                                                                            std::span<const int16_t> samples);
// The step for float samples, full scale at 1: every frame the call scored, oldest first. A frame
// whose energies overflow (samples far past full scale) scores 0.
std::expected<std::vector<float>, StreamVadError> stream_vad_score_frames(StreamVadSession& session, StreamVadGraphRuntime& graph,
                                                                         std::span<const float> samples);

// Feeds ⌈400 / frame_samples⌉ + 1 silent frames, so the graph is built and has computed once.
std::expected<void, StreamVadError> warm_up_stream_vad(FireRedRealtimeVadRuntime& runtime, uint64_t frame_samples);

// Empties the caches and the buffer, keeping their capacities.
void reset_stream_vad_session(StreamVadSession& session);

}  // namespace vestral::vad
