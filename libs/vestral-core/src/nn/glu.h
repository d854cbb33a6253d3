#pragma once
// The gated linear unit of convolution modules: each row's first half gated by the sigmoid of its second.
#include <array>
#include <cstdint>

#include "nn/labelled.h"

namespace vestral::nn {

struct GluLabels {
    std::array<const char*, 2> split;  // first view, second view
    const char* sigmoid;
    const char* product;
    static constexpr GluLabels all(const char* s) { return {{s, s}, s, s}; }
};

// first ⊙ σ(second) of x [2·width, rows]: [width, rows]. The sigmoid and the product read the
// halves as strided views, so neither half is copied first.
ggml_tensor* glu(GraphBuilder& b, ggml_tensor* x, uint64_t width, uint64_t rows, const GluLabels& labels);

}  // namespace vestral::nn
