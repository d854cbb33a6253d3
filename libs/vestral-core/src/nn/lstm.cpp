#include "nn/lstm.h"

#include "ggml_runtime/checked_ops/sequence.h"

namespace vestral::nn {

using namespace ggml_runtime;

PackedLstmLayer pack_lstm_layer(std::span<const LstmDirectionValues> directions) {
    PackedLstmLayer out;
    for (const LstmDirectionValues& d : directions) {
        out.input.insert(out.input.end(), d.weight_ih.begin(), d.weight_ih.end());
        out.recurrent.insert(out.recurrent.end(), d.weight_hh.begin(), d.weight_hh.end());
        for (std::size_t i = 0; i < d.bias_ih.size(); ++i) out.bias.push_back(d.bias_ih[i] + d.bias_hh[i]);
    }
    return out;
}

ggml_tensor* lstm_stack(GraphBuilder& b, ggml_tensor* x, std::span<const LstmLayerWeights> layers) {
    for (const LstmLayerWeights& l : layers) x = b.step("lstm_layer", [&](RunnerGraph& g) { return checked_lstm_seq(g, x, l.input, l.recurrent, l.bias); });
    return x;
}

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
