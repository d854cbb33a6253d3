#pragma once
// Windows of audio through the whole network, one graph computed window after window: the
// waveform's layer norm, the extractor's convolutions, the feature projection and positional
// convolution, the WavLM layers with their gated relative position bias, the weighted sum of the
// hidden states, the projection and its norm, the conformer layers and the classifier; the
// log-softmax over the classes is taken on the host.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "models/diarizen_segmentation/runtime/runtime.h"

namespace vestral::models::diarizen_segmentation {

// What a caller may also read back, window after window, each laid out as the graph holds it
// (fastest axis first): the extractor's features [C, T], every hidden state [H, T] (the encoder's
// input, then each layer's output), their weighted sum [H, T], the normalised projection [D, T] and
// each conformer layer's output [D, T].
struct DiariZenTaps {
    std::vector<float> features;
    std::vector<std::vector<float>> hidden;
    std::vector<float> combined;
    std::vector<float> projected;
    std::vector<std::vector<float>> conformer;
};

// The refusal of audio the network cannot take: another sample rate, or not whole windows.
std::optional<speaker_packs::DiariZenError> check_diarizen_windows(const DiariZenWeights& weights, std::uint32_t sample_rate,
                                                                   std::uint64_t samples);

// `windows` holds whole windows of `sample_rate` audio one after another; the result holds, window
// by window and frame by frame, the log-probabilities of the classes.
std::expected<std::vector<float>, speaker_packs::DiariZenError> compute_diarizen_log_probabilities(DiariZenRuntime& runtime,
                                                                                                   std::span<const float> windows,
                                                                                                   std::uint32_t sample_rate,
                                                                                                   DiariZenTaps* taps = nullptr);

}  // namespace vestral::models::diarizen_segmentation
