// Graphs the benchmark cases run: built once in their own context, with the bytes and FLOPs one run moves.
#pragma once

#include "machine.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <memory>
#include <string>

namespace bench {

struct Built {
    PagedMemory memory; // the context's, on huge pages where granted (declared first: freed after it)
    std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx{nullptr, ggml_free};
    // The tensors' data where the context holds only their records.
    std::unique_ptr<ggml_backend_buffer, decltype(&ggml_backend_buffer_free)> buffer{nullptr, ggml_backend_buffer_free};
    ggml_cgraph * graph = nullptr;
    double flops = 0;
    double bytes = 0; // bytes one run must move through memory (bandwidth-bound cases)
};

// A context with room for `bytes` of tensor data and the graph.
Built context(size_t bytes);
// The graph computing `out`.
void finish(Built & b, ggml_tensor * out);
// Deterministic values uniform in [-1, 1] (quantised for quantised types).
void fill(ggml_tensor * t, uint32_t seed);

// Row-wise ops at decode shapes: `rows` rows of `d` values. Ops: norm_mul_add, rms_norm, soft_max (with
// mask and scale), gelu, gelu_erf, silu, add_bcast, mul_bcast, get_rows (f16 table of 51865 rows),
// cont_transposed (f32 and f16), cpy_transposed_f16_f32 and _f32_f16 (converting), cont_permuted (heads of 64 moved in front of the rows).
Built row_op(const std::string & op, int64_t rows, int64_t d);
extern const char * const ROW_OPS[];
extern const int N_ROW_OPS;

// One decoder step for one token of a Whisper-base-shaped stack (6 layers, d 512, 8 heads, self-attention
// over 64 cached positions, cross-attention over 1500, 51865 logits), weights of type `wt`. bytes: the
// weights and caches the step reads.
Built decoder_step(enum ggml_type wt);
// As many nodes as `nodes`, each on one value: what running a graph costs outside the op kernels.
Built dispatch_only(int nodes);

} // namespace bench
