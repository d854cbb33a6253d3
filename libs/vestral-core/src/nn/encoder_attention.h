#pragma once
// The path choice and the flash path shared by the encoder blocks' self-attention.
#include <cstdint>

#include "ggml_runtime/checked_ops/layout.h"
#include "nn/labelled.h"

namespace vestral::nn {

// Flash attention when asked and the runner accepts the head width.
bool use_flash_path(const RunnerGraph& graph, bool asked, uint64_t head_dim);

// Flash attention over [head_dim, T, heads] operands (mask optional), merged back to
// [head_dim·heads, T]; labels: attention, merge reshape.
Labelled<TensorHandle> flash_attention_merged(RunnerGraph& graph, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                              ggml_tensor* mask, const ggml_runtime::HeadShape& shape,
                                              const char* attention_label, const char* merge_label);

}  // namespace vestral::nn
