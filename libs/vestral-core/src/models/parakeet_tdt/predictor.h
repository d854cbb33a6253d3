#pragma once
// The TDT prediction network on the host: the last emitted token's embedding through a stack of
// LSTM layers (gate rows i, f, g, o), with dot products in one fixed order.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/row_workers.h"

namespace vestral::models::parakeet_tdt {

// Row-major f32 values: rows of the embedding are tokens, rows of the gate weights are gates.
struct TdtLstmLayer {
    std::vector<float> w_ih, w_hh, b_ih, b_hh;
};

struct TdtPredictorWeights {
    std::vector<float> embedding;  // vocab_size rows of pred_hidden
    std::vector<TdtLstmLayer> layers;
    std::uint64_t pred_hidden = 0;
    std::uint64_t vocab_size = 0;
};

struct ParakeetTdtPredictorState {
    std::vector<std::vector<float>> h, c;
    std::vector<float> gates;
};

ParakeetTdtPredictorState new_tdt_predictor_state(std::size_t layers, std::uint64_t hidden);

// The gate rows go to `workers` when given (the same bits on any count).
std::expected<void, std::string> tdt_lstm_step(const TdtPredictorWeights& weights, std::uint32_t token, ParakeetTdtPredictorState& state,
                                               std::vector<float>& output, RowWorkers* workers = nullptr);

}  // namespace vestral::models::parakeet_tdt
