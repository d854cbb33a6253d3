#include "nn/causal_mask_input.h"

#include "nn/masks.h"

namespace vestral::nn {

void upload_causal_mask(GraphBuilder& b, ggml_tensor* input, uint64_t n, const char* mask_label, const char* name, const char* label) {
    auto values = build_causal_attention_mask(n, mask_label);
    if (!values) b.fail(std::move(values.error()));
    else b.upload_f16(input, **values, name, label);
}

}  // namespace vestral::nn
