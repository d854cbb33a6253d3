#pragma once
// The causal mask of a graph over whole prompts, formed on the host and uploaded into the f16
// [n, n, ...] input the graph declared for it.
#include <cstdint>

#include "nn/labelled.h"

namespace vestral::nn {

// A mask that cannot be formed fails the builder under `mask_label`; a refused upload fails it
// under `label`, naming `name`.
void upload_causal_mask(GraphBuilder& b, ggml_tensor* input, uint64_t n, const char* mask_label, const char* name, const char* label);

}  // namespace vestral::nn
