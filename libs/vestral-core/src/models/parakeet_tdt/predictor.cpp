/*
 * Advances a stack of LSTM layers by one token and returns the top layer's hidden vector. The
 * token selects an embedding row, each layer updates its own carried h and c in place, and the new
 * h becomes the input of the layer above. Steps must run in token order, because each starts from
 * the h and c the last one left in the state.
 */
#include "models/parakeet_tdt/predictor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>


namespace vestral::models::parakeet_tdt {

namespace {

float sigmoid(float v) { return 1.0f / (std::exp(-v) + 1.0f); }

}  // namespace

ParakeetTdtPredictorState new_tdt_predictor_state(std::size_t layers, std::uint64_t hidden) {
    return {std::vector<std::vector<float>>(layers, std::vector<float>(hidden, 0.0f)),
            std::vector<std::vector<float>>(layers, std::vector<float>(hidden, 0.0f)), std::vector<float>(4 * hidden, 0.0f)};
}

std::expected<void, std::string> tdt_lstm_step(const TdtPredictorWeights& w, std::uint32_t token, ParakeetTdtPredictorState& state,
                                               std::vector<float>& output, RowWorkers* workers) {
    if (token >= w.vocab_size) return std::unexpected(fmt::format("parakeet-tdt predictor token id {} out of range for vocab {}", token, w.vocab_size));
    const std::size_t h = w.pred_hidden;
    std::vector<float> x(w.embedding.begin() + static_cast<std::ptrdiff_t>(token * h),
                         w.embedding.begin() + static_cast<std::ptrdiff_t>((token + 1) * h));
    std::vector<float> recurrent(4 * h);
    for (std::size_t l = 0; l < w.layers.size(); ++l) {
        const TdtLstmLayer& layer = w.layers[l];
        std::vector<float>& hl = state.h[l];
        std::vector<float>& cl = state.c[l];
        // x is h values wide at each layer, so with h = 2 both weight matrices need 16 values and
        // both biases 8.
        if (layer.w_ih.size() != x.size() * 4 * h || layer.w_hh.size() != 4 * h * h || state.gates.size() != 4 * h ||
            layer.b_ih.size() != 4 * h || layer.b_hh.size() != 4 * h || hl.size() != h || cl.size() != h) {
            return std::unexpected(fmt::format("parakeet-tdt lstm shape mismatch: input {} w_ih {} w_hh {} b_ih {} b_hh {} h {} c {}", x.size(),
                                               layer.w_ih.size(), layer.w_hh.size(), layer.b_ih.size(), layer.b_hh.size(), hl.size(), cl.size()));
        }
        row_dots_f32_split(workers, layer.w_ih, x, state.gates);
        // Needs the previous step's hl, which is overwritten below only after all 4 * h sums are
        // complete.
        row_dots_f32_split(workers, layer.w_hh, hl, recurrent);
        // Float addition is not associative, so regrouping this sum can change the low bits.
        for (std::size_t k = 0; k < 4 * h; ++k) state.gates[k] = ((layer.b_ih[k] + layer.b_hh[k]) + state.gates[k]) + recurrent[k];
        for (std::size_t j = 0; j < h; ++j) {
            // With h = 2 the eight sums split into i at 0..1, f at 2..3, g at 4..5 and o at 6..7.
            const float i = sigmoid(state.gates[j]), f = sigmoid(state.gates[h + j]);
            const float g = std::tanh(state.gates[2 * h + j]), o = sigmoid(state.gates[3 * h + j]);
            cl[j] = (i * g) + (f * cl[j]);
            hl[j] = std::tanh(cl[j]) * o;
        }
        x = hl;
    }
    output.assign(x.begin(), x.end());
    return {};
}

}  // namespace vestral::models::parakeet_tdt
