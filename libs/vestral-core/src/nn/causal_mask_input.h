#pragma once
// The n × n causal mask of a graph that feeds several tokens at once, uploaded into its f16 input
// once the graph is built.
#include <cstdint>

#include "nn/labelled.h"

namespace vestral::nn {

// A mask that cannot be formed is the builder's failure under `refused`; false once the builder has failed.
bool upload_causal_mask(GraphBuilder& b, ggml_tensor* mask, uint64_t n, const char* refused, const char* name, const char* label);

}  // namespace vestral::nn
