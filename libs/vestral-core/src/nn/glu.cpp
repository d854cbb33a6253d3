/*
 * Adds one GLU node through the builder, `true` gating by the second half.
 */
#include "nn/glu.h"

namespace vestral::nn {

ggml_tensor* glu(GraphBuilder& b, ggml_tensor* x, const char* label) { return b.glu(x, GGML_GLU_OP_SIGMOID, true, label); }

}  // namespace vestral::nn
