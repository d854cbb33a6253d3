#pragma once
// LSTM recurrences, gate rows in the order input, forget, cell, output, as the published recurrent
// networks store them: a stack of (bidirectional) layers over a sequence, and one time step of a cell.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "nn/labelled.h"

namespace vestral::nn {

// A stack over x [I, T, B] (features fastest): each layer runs every direction over the frames from
// zero states and hands the next one the directions' hidden states side by side, [H·D, T, B].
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

ggml_tensor* lstm_stack(GraphBuilder& b, ggml_tensor* x, std::span<const LstmLayerWeights> layers);

// One step: c' = σ(f)·c + σ(i)·tanh(g), h' = σ(o)·tanh(c').
// w_ih [in, 4H], w_hh [H, 4H] (fastest axis first), biases [4H].
struct LstmWeights {
    ggml_tensor *w_ih, *b_ih, *w_hh, *b_hh;
};

struct LstmState {
    ggml_tensor* h;  // [H]
    ggml_tensor* c;  // [H]
};

// One label per step of the cell, in the order they are built; gates in the order i, f, g, o.
struct LstmStepLabels {
    const char *input, *input_bias, *recurrent, *recurrent_add, *recurrent_bias;
    std::array<const char*, 4> gate_views, gates;
    const char *forget_mul, *input_mul, *cell_add, *cell_tanh, *hidden;
};
LstmStepLabels lstm_step_labels(const char* every_step);

// The state after x [in] given `prev`; both products accumulate in f32.
LstmState lstm_step(GraphBuilder& b, ggml_tensor* x, LstmState prev, const LstmWeights& w, std::uint64_t hidden, const LstmStepLabels& labels);
LstmState lstm_step(GraphBuilder& b, ggml_tensor* x, LstmState prev, const LstmWeights& w, std::uint64_t hidden, const char* label);

// A stack unrolled into steps, for weights of a type the packed recurrence does not take (f16,
// quantized): xs the input columns by position, layers[l][d] direction d of layer l (direction 1
// runs backward), every direction from `zero` [H]. The last layer's final state of each direction.
struct LstmStackLabels {
    LstmStepLabels step;
    const char* concat;  // the directions' hidden states joined for the next layer
};
std::vector<LstmState> lstm_stack_final_states(GraphBuilder& b, std::vector<ggml_tensor*> xs, std::span<const std::vector<LstmWeights>> layers,
                                               ggml_tensor* zero, std::uint64_t hidden, const LstmStackLabels& labels);

}  // namespace vestral::nn
