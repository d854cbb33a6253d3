#include "nn/lstm.h"

namespace vestral::nn {

LstmState lstm_step(GraphBuilder& b, ggml_tensor* x, LstmState prev, const LstmWeights& w, std::uint64_t hidden, const char* label) {
    ggml_tensor* input = b.add(b.mul_mat(w.w_ih, x, label, true), w.b_ih, label);
    ggml_tensor* gates = b.add(b.add(input, b.mul_mat(w.w_hh, prev.h, label, true), label), w.b_hh, label);
    const std::uint64_t bytes = sizeof(float) * hidden;
    ggml_tensor* i = b.sigmoid(b.view_1d(gates, hidden, 0, label), label);
    ggml_tensor* f = b.sigmoid(b.view_1d(gates, hidden, bytes, label), label);
    ggml_tensor* g = b.tanh(b.view_1d(gates, hidden, 2 * bytes, label), label);
    ggml_tensor* o = b.sigmoid(b.view_1d(gates, hidden, 3 * bytes, label), label);
    ggml_tensor* c = b.add(b.mul(f, prev.c, label), b.mul(i, g, label), label);
    return {b.mul(o, b.tanh(c, label), label), c};
}

}  // namespace vestral::nn
