/*
 * Fills ggml's rotary parameters from a pair layout, a position span and a base frequency, with
 * one checked function behind all three entry points.
 */
#include "nn/rotary.h"

#include <limits>

namespace vestral::nn {

std::expected<RopeParams, GgmlCpuGraphError> rotary_params(uint64_t rotary_dims, RotaryPairs pairs, uint64_t n_ctx_orig,
                                                           float freq_base) {
    // Tested before the narrowing cast below, which would otherwise turn 2^31 into a negative
    // span.
    if (n_ctx_orig > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return ggml_runtime::refuse("ggml_rope_ext n_ctx_orig exceeds ggml int boundary");
    }
    RopeParams p;
    p.n_dims = rotary_dims;
    p.mode = static_cast<int32_t>(pairs);
    p.n_ctx_orig = static_cast<int32_t>(n_ctx_orig);
    p.freq_base = freq_base;
    return p;
}

RopeParams rotary_params(GraphBuilder& b, uint64_t rotary_dims, RotaryPairs pairs, uint64_t n_ctx_orig, float freq_base,
                         const char* label) {
    auto p = rotary_params(rotary_dims, pairs, n_ctx_orig, freq_base);
    // A refusal goes to the builder and default parameters are returned, so the caller can go on
    // building but must check the builder's status before using the graph.
    if (!p) b.fail({label, std::move(p.error())});
    return p.value_or(RopeParams{});
}

std::expected<RopeParams, GgmlCpuGraphError> llm_rope_params(uint64_t head_dim, uint64_t n_ctx_orig, float freq_base) {
    return rotary_params(head_dim, RotaryPairs::Halves, n_ctx_orig, freq_base);
}

}  // namespace vestral::nn
