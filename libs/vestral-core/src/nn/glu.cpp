#include "nn/glu.h"

#include "nn/ffn.h"

namespace vestral::nn {

ggml_tensor* glu(GraphBuilder& b, ggml_tensor* x, uint64_t width, uint64_t rows, const GluLabels& l) {
    const Halves h = split_halves(b, x, width, rows, l.split);
    return b.mul(h.first, b.sigmoid(h.second, l.sigmoid), l.product);
}

}  // namespace vestral::nn
