#pragma once
// A stack of (bidirectional) LSTM layers over x [I, T, B] (features fastest): each layer runs every
// direction over the frames from zero states and hands the next one the directions' hidden states side
// by side, [H·D, T, B]. Gate rows are in the order input, forget, cell, output, as the published
// recurrent networks store them.
#include <cstdint>
#include <span>
#include <vector>

#include "nn/labelled.h"

namespace vestral::nn {

// One direction's published tensors: input weights [4H, I], recurrent weights [4H, H], two biases [4H].
struct LstmDirectionValues {
    std::span<const float> weight_ih, weight_hh, bias_ih, bias_hh;
};

// A layer as the recurrence takes it: the directions' input weights [I, 4H, D] and recurrent weights
// [H, 4H, D] one after the other, and their summed biases [4H, D].
struct PackedLstmLayer {
    std::vector<float> input, recurrent, bias;
};
PackedLstmLayer pack_lstm_layer(std::span<const LstmDirectionValues> directions);

struct LstmLayerWeights {
    ggml_tensor *input, *recurrent, *bias;
};

Labelled<TensorHandle> lstm_stack(RunnerGraph& graph, ggml_tensor* x, std::span<const LstmLayerWeights> layers);

}  // namespace vestral::nn
