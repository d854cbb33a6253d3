/*
 * Builds LSTM recurrences in two forms: one packed sequence operation per layer, or separate nodes
 * for each time step. `pack_lstm_layer` joins host values into the packed layout, while
 * `lstm_stack_final_states` chains `lstm_step` over positions, directions and layers.
 */
#include "nn/lstm.h"

#include "ggml_runtime/checked_ops/sequence.h"

namespace vestral::nn {

using namespace ggml_runtime;

PackedLstmLayer pack_lstm_layer(std::span<const LstmDirectionValues> directions) {
    PackedLstmLayer out;
    for (const LstmDirectionValues& d : directions) {
        out.input.insert(out.input.end(), d.weight_ih.begin(), d.weight_ih.end());
        out.recurrent.insert(out.recurrent.end(), d.weight_hh.begin(), d.weight_hh.end());
        // Both biases are added to the same gate sum, so one summed vector gives the same result.
        // The two spans must have equal length.
        for (std::size_t i = 0; i < d.bias_ih.size(); ++i) out.bias.push_back(d.bias_ih[i] + d.bias_hh[i]);
    }
    return out;
}

ggml_tensor* lstm_stack(GraphBuilder& b, ggml_tensor* x, std::span<const LstmLayerWeights> layers) {
    for (const LstmLayerWeights& l : layers) x = b.step("lstm_layer", [&](RunnerGraph& g) { return checked_lstm_seq(g, x, l.input, l.recurrent, l.bias); });
    return x;
}

LstmStepLabels lstm_step_labels(const char* l) { return {l, l, l, l, l, {l, l, l, l}, {l, l, l, l}, l, l, l, l, l}; }

LstmState lstm_step(GraphBuilder& b, ggml_tensor* x, LstmState prev, const LstmWeights& w, std::uint64_t hidden, const LstmStepLabels& l) {
    ggml_tensor* input = b.add(b.mul_mat(w.w_ih, x, l.input, true), w.b_ih, l.input_bias);
    ggml_tensor* gates = b.add(b.add(input, b.mul_mat(w.w_hh, prev.h, l.recurrent, true), l.recurrent_add), w.b_hh, l.recurrent_bias);
    // One [4H] vector holds all four gates and is cut by byte offsets: for H = 256 they start at
    // 0, 1024, 2048 and 3072.
    const std::uint64_t bytes = sizeof(float) * hidden;
    ggml_tensor* i = b.sigmoid(b.view_1d(gates, hidden, 0, l.gate_views[0]), l.gates[0]);
    ggml_tensor* f = b.sigmoid(b.view_1d(gates, hidden, bytes, l.gate_views[1]), l.gates[1]);
    ggml_tensor* g = b.tanh(b.view_1d(gates, hidden, 2 * bytes, l.gate_views[2]), l.gates[2]);
    ggml_tensor* o = b.sigmoid(b.view_1d(gates, hidden, 3 * bytes, l.gate_views[3]), l.gates[3]);
    ggml_tensor* kept = b.mul(f, prev.c, l.forget_mul);
    ggml_tensor* c = b.add(kept, b.mul(i, g, l.input_mul), l.cell_add);
    // The tanh goes only into h; the cell state is carried on without it.
    return {b.mul(o, b.tanh(c, l.cell_tanh), l.hidden), c};
}

LstmState lstm_step(GraphBuilder& b, ggml_tensor* x, LstmState prev, const LstmWeights& w, std::uint64_t hidden, const char* label) {
    return lstm_step(b, x, prev, w, hidden, lstm_step_labels(label));
}

std::vector<LstmState> lstm_stack_final_states(GraphBuilder& b, std::vector<ggml_tensor*> xs, std::span<const std::vector<LstmWeights>> layers,
                                               ggml_tensor* zero, std::uint64_t hidden, const LstmStackLabels& labels) {
    std::vector<LstmState> last;
    for (std::size_t l = 0; l < layers.size(); ++l) {
        std::vector<ggml_tensor*> joined(xs.size());
        // Clearing per layer leaves only the last layer's states at the end.
        last.clear();
        // Direction 0 must run first, because direction 1 appends to the entries it leaves in
        // `joined`.
        for (std::size_t d = 0; d < layers[l].size(); ++d) {
            LstmState s{zero, zero};
            for (std::size_t k = 0; k < xs.size(); ++k) {
                // With 4 inputs the backward direction visits 3, 2, 1, 0. Results are stored by
                // position, not by step, so both halves of joined[i] belong to input i.
                const std::size_t i = d == 1 ? xs.size() - 1 - k : k;
                s = lstm_step(b, xs[i], s, layers[l][d], hidden, labels.step);
                // Nothing reads the last layer's hidden states.
                if (l + 1 < layers.size()) joined[i] = d == 0 ? s.h : b.concat(joined[i], s.h, 0, labels.concat);
            }
            last.push_back(s);
        }
        // After the last layer these entries are null, and nothing reads them.
        xs = std::move(joined);
    }
    return last;
}

}  // namespace vestral::nn
