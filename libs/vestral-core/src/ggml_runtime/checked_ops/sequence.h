#pragma once
// Checked operations along a sequence's frames (dim 0 of a row, or dim 1 of [features, frames, batch]):
// max pooling and the LSTM recurrence.
#include "ggml_runtime/checked_ops/common.h"

namespace vestral::ggml_runtime {

// Windows of `kernel` elements, `stride` apart, no padding.
CheckedTensor checked_max_pool_1d(RunnerGraph& graph, ggml_tensor* input, uint64_t kernel, uint64_t stride);
// x [I, T, B]; per direction (1 or 2) the input weights w [I, 4H, D], recurrent weights r [H, 4H, D] and summed
// biases b [4H, D] → [H·D, T, B].
CheckedTensor checked_lstm_seq(RunnerGraph& graph, ggml_tensor* x, ggml_tensor* w, ggml_tensor* r, ggml_tensor* b);

}  // namespace vestral::ggml_runtime
