#pragma once
// The seven extractor convolutions over a waveform of any length, a chunk of encoder frames per
// graph: over a 30 s window at once the first two 512-channel layers alone hold some 350 MB. Each
// chunk's graph reads exactly the samples its frames see, so the chunks join to the result of the
// whole waveform; a group-norm pack first reads the first layer's output chunk by chunk for each
// channel's mean and variance over the whole waveform.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "models/wav2vec2_ctc/runtime/runtime.h"

namespace vestral::models::wav2vec2_ctc {

// The samples that encoder frames [first, first + frames) read: frame t sees [320 t, 320 t + 400).
struct SampleSpan {
    std::uint64_t first = 0, count = 0;
};
SampleSpan wav2vec2_frame_samples(std::uint64_t first, std::uint64_t frames);

// The extractor output of `samples` (`frames` encoder frames, at least one), frame-major: the 512
// channels of frame 0, then of frame 1, ...
std::expected<std::vector<float>, Wav2Vec2CtcEncoderError> compute_wav2vec2_features(Wav2Vec2CtcRuntime& runtime, std::span<const float> samples,
                                                                                     std::uint64_t frames);

}  // namespace vestral::models::wav2vec2_ctc
