#pragma once
// Windows of audio through the whole network as one graph: the waveform's instance norm, the sinc
// filterbank block and the convolution blocks (convolution, the filterbank's absolute value, max
// pooling, instance norm, leaky ReLU), the recurrent layers, the linear layers with leaky ReLU and the
// classifier; the log-softmax over the classes is taken on the host in double precision.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "models/pyannote_segmentation/runtime/runtime.h"

namespace vestral::models::pyannote_segmentation {

// What a caller may also read back, each laid out as the graph holds it (fastest axis first):
// the normalised waveform [S, 1, B], each block's output [T_i, C_i, B], the recurrent output
// [H·D, F, B] and each linear layer's [W_i, F, B].
struct PyannoteTaps {
    std::vector<float> waveform;
    std::vector<std::vector<float>> blocks;
    std::vector<float> recurrent;
    std::vector<std::vector<float>> linears;
};

// `windows` holds whole windows one after another; the result holds, window by window and frame by
// frame, the log-probabilities of the classes.
std::expected<std::vector<float>, std::string> compute_pyannote_log_probabilities(PyannoteRuntime& runtime, std::span<const float> windows,
                                                                                  PyannoteTaps* taps = nullptr);

}  // namespace vestral::models::pyannote_segmentation
