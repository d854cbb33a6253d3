/*
 * Sets up what a benchmark graph needs: context() reserves one fixed arena for records and data,
 * fill() writes repeatable values into tensors that already have data, and finish() records the
 * graph behind an output.
 */
#include "cases.h"

#include <cstring>
#include <vector>

namespace bench {

Built context(size_t bytes) {
    Built b;
    const size_t n = bytes + (64u << 20);
    b.memory = huge_page_memory(n);
    b.ctx.reset(ggml_init({n, b.memory.get(), false}));
    return b;
}

void finish(Built & b, ggml_tensor * out) {
    b.graph = ggml_new_graph(b.ctx.get());
    ggml_build_forward_expand(b.graph, out);
}

void fill(ggml_tensor * t, uint32_t seed) {
    const int64_t n = ggml_nelements(t);
    std::vector<float> v((size_t)n);
    uint32_t s = seed * 2654435761u + 1;
    for (float & x : v) {
        s = s * 1664525u + 1013904223u;
        // The top 24 bits convert to float exactly, so 0 gives -1 and 16777215 gives just under 1.
        x = (float)(s >> 8) * (2.0f / 16777216.0f) - 1.0f;
    }
    switch (t->type) {
    case GGML_TYPE_F32:
        std::memcpy(t->data, v.data(), (size_t)n * sizeof(float));
        break;
    case GGML_TYPE_F16:
        ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t *)t->data, n);
        break;
    default:
        ggml_quantize_chunk(t->type, v.data(), t->data, 0, n / t->ne[0], t->ne[0], nullptr);
        break;
    }
}

} // namespace bench
