#pragma once
// One time step of an LSTM layer, gate rows in the order i, f, g, o:
// c' = σ(f)·c + σ(i)·tanh(g), h' = σ(o)·tanh(c').
#include <cstdint>

#include "nn/labelled.h"

namespace vestral::nn {

// w_ih [in, 4H], w_hh [H, 4H] (fastest axis first), biases [4H].
struct LstmWeights {
    ggml_tensor *w_ih, *b_ih, *w_hh, *b_hh;
};

struct LstmState {
    ggml_tensor* h;  // [H]
    ggml_tensor* c;  // [H]
};

// The state after x [in] given `prev`; both products accumulate in f32, every failure under `label`.
LstmState lstm_step(GraphBuilder& b, ggml_tensor* x, LstmState prev, const LstmWeights& w, std::uint64_t hidden, const char* label);

}  // namespace vestral::nn
