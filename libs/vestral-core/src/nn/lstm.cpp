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

Labelled<TensorHandle> lstm_stack(RunnerGraph& g, ggml_tensor* x, std::span<const LstmLayerWeights> layers) {
    TensorHandle h{x, g.context};
    for (const LstmLayerWeights& layer : layers) {
        VESTRAL_NN_STEP(next, at("lstm_layer", checked_lstm_seq(g, h.tensor, layer.input, layer.recurrent, layer.bias)));
        h = *next;
    }
    return h;
}

}  // namespace vestral::nn
