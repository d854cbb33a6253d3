#pragma once
// The embedded Stream-VAD model shared by every session, and one session's streaming state.
#include <memory>
#include <vector>

#include "audio_frontend/kaldi_fbank.h"
#include "vad/weights.h"

namespace vestral::vad {

// Read-only once built; shared by the sessions of one set of execution services.
struct EmbeddedStreamVadModel {
    StreamVadWeights weights;
    audio_frontend::KaldiFbank fbank;  // Povey window, 400-sample frames every 160 samples, 80 bins
};

std::shared_ptr<const EmbeddedStreamVadModel> new_embedded_stream_vad_model(StreamVadWeights weights);

// The last 19 frames each memory layer saw (19 x 128 values, oldest first); empty counts as zeros.
struct StreamVadCaches {
    std::vector<float> fsmn1_cache;
    std::vector<std::vector<float>> block_caches;
};

inline constexpr std::size_t kStreamVadBufferCapacity = 800;

struct StreamVadSession {
    StreamVadCaches caches;
    std::vector<float> raw_buffer;  // samples not yet consumed by a scored frame, in [-1, 1)
    std::shared_ptr<const EmbeddedStreamVadModel> model;
    float last_probability = 0.0f;
};

// Empty caches (seven block entries) and a buffer with room for 800 samples.
StreamVadSession new_stream_vad_session(std::shared_ptr<const EmbeddedStreamVadModel> model);

}  // namespace vestral::vad
