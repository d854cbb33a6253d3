#include "nn/glu.h"


namespace vestral::nn {

ggml_tensor* glu(GraphBuilder& b, ggml_tensor* x, uint64_t width, uint64_t rows, const GluLabels& l) {
    const uint64_t row_bytes = 2 * width * sizeof(float);
    ggml_tensor* first = b.view_2d(x, width, rows, row_bytes, 0, l.split[0]);
    ggml_tensor* second = b.view_2d(x, width, rows, row_bytes, width * sizeof(float), l.split[1]);
    return b.mul(first, b.sigmoid(second, l.sigmoid), l.product);
}

}  // namespace vestral::nn
