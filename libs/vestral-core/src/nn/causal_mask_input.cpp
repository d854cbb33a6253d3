/*
 * Forms causal mask values on the host and uploads them, doing neither once the builder has
 * failed, so the earlier failure stands.
 */
#include "nn/causal_mask_input.h"

#include "nn/masks.h"

namespace vestral::nn {

bool upload_causal_mask(GraphBuilder& b, ggml_tensor* mask, uint64_t n, const char* refused, const char* name, const char* label) {
    if (!b) return false;
    auto values = build_causal_attention_mask(n, refused);
    if (!values) {
        b.fail(std::move(values.error()));
        return false;
    }
    return b.upload_f16(mask, **values, name, label);
}

}  // namespace vestral::nn
