/*
 * Feeds the mel matrix through the two stages in order, the second taking the first's output, then
 * transposes and copies it so that each frame's channels are adjacent in memory.
 */
#include "nn/conv1d_gelu_stem.h"

namespace vestral::nn {

using namespace ggml_runtime;

ggml_tensor* conv1d_gelu_stem(GraphBuilder& b, ggml_tensor* mel, const Conv1dGeluStage& first, const Conv1dGeluStage& second,
                              const char* transpose, const char* copy) {
    constexpr ActivationKind kGelu = 0;
    ggml_tensor* x = mel;
    for (const Conv1dGeluStage* s : {&first, &second}) x = conv_bias_activation(b, ConvKind::Conv1d, s->kernel, x, s->params, s->bias, kGelu, s->labels);
    return b.cont(b.transpose(x, transpose), copy);
}

}  // namespace vestral::nn
