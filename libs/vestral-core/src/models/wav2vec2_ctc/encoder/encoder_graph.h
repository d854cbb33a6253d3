#pragma once
// One waveform through the whole encoder as one graph: the seven extractor convolutions with their
// norm and GELU, the feature projection, the positional convolution (one cropped layer, or the
// data2vec stack), the transformer layers in post- or pre-norm order and the CTC head.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "models/wav2vec2_ctc/runtime/runtime.h"

namespace vestral::models::wav2vec2_ctc {

struct Wav2Vec2Logits {
    std::vector<float> values;  // frame-major: the V logits of frame 0, then of frame 1, ...
    std::uint64_t frames = 0;
};

// What a caller may also read back: the extractor output [512, T], the projection [H, T] and each
// layer's output [H, T].
struct Wav2Vec2EncoderTaps {
    std::vector<float> extractor, projection;
    std::vector<std::vector<float>> layers;
};

// `samples` are already normalised to zero mean and unit variance.
std::expected<Wav2Vec2Logits, Wav2Vec2CtcEncoderError> compute_wav2vec2_ctc_logits(Wav2Vec2CtcRuntime& runtime, std::span<const float> samples,
                                                                                   Wav2Vec2EncoderTaps* taps = nullptr);

}  // namespace vestral::models::wav2vec2_ctc
