// Matrix product dst[i1, i0] = dot(src0 row i0, src1 row i1), src0 broadcast over src1's batch dims.
// Up to some activation rows (mul_mat.h): blocks of weight rows streamed once through the cache for all
// activation rows, each product one row dot, quantised weights by integer dot products against
// activations quantised once per row. More rows: a cache-blocked GEMM with a register tile: weights
// packed once into shared f32 panels (converted from their type there; f16 kept on several tasks, widened
// in the tile), activations packed by each task into its own L2-sized buffer, or once into shared panels
// where several tasks need each; the element-wise nodes after it (bias, residual, scale, gelu, exact gelu,
// relu, silu, swoosh, a gate's product) can run as its epilogue on each task's block, as they can after a
// streamed product.
#include "../cpu-impl.h"
#include "../simd/kernels.h"
#include "../threadpool.h"
#include "mul_mat.h"
#include "tensor_rows.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace ggml_cpu {

namespace {

// A streamed product's threads finish up to a task apart, so a large one takes a task per thread for every
// GEMV_TASK_BYTES of its weights: a decode step's vocabulary projection (40 MB at Whisper tiny's width) on 16
// tasks per thread instead of 4 took its 8-thread step 1.5-3 % less time (steps alternating in one process).
// A smaller one takes one task per thread: its slices from memory are short already, and four tasks per
// thread (slices of 37 KB at Whisper tiny's feed-forward on 8 threads) took 1.03-1.09x the time of one on
// 4 and 8 threads (vestral-bench-gemv, runs alternating in one process), the same on one.
constexpr int GEMV_TASKS_PER_THREAD = 1;
constexpr size_t GEMV_TASK_BYTES = 2u << 20;
constexpr int GEMV_MAX_TASKS_PER_THREAD = 32;
constexpr int64_t KC_MAX = 320;         // deepest GEMM block (not below the deepest weight block, 256)
constexpr int64_t B_PANELS_L2 = 40;     // activation panels of one depth block kept in L2 (300 KB at KC_MAX)
constexpr size_t ALIGN = 64;

size_t align_up(size_t n) {
    return (n + ALIGN - 1) & ~(ALIGN - 1);
}

// The type activations take for the row dot of a weight type (f32 for the float weights).
enum ggml_type dot_type(enum ggml_type t) {
    switch (t) {
    case GGML_TYPE_Q4_0:
    case GGML_TYPE_Q8_0:
        return GGML_TYPE_Q8_0;
    case GGML_TYPE_Q3_K:
    case GGML_TYPE_Q4_K:
    case GGML_TYPE_Q5_K:
    case GGML_TYPE_Q6_K:
        return GGML_TYPE_Q8_K;
    default:
        return GGML_TYPE_F32;
    }
}

using quant_dot = float (*)(int64_t, const void *, const void *);

quant_dot quant_dot_for(const KernelTable & k, enum ggml_type t) {
    switch (t) {
    case GGML_TYPE_Q3_K:
        return k.dot_q3_K_q8_K;
    case GGML_TYPE_Q4_K:
        return k.dot_q4_K_q8_K;
    case GGML_TYPE_Q5_K:
        return k.dot_q5_K_q8_K;
    case GGML_TYPE_Q6_K:
        return k.dot_q6_K_q8_K;
    default:
        return nullptr;
    }
}

struct Shape {
    int64_t K, M, N, batches, r2, r3;
    bool gemm;
    bool f16; // weights
};

// Bytes of one packed weight in f16 panels (half) or f32 ones.
int64_t panel_bytes(bool half) {
    return half ? (int64_t)sizeof(ggml_fp16_t) : (int64_t)sizeof(float);
}

Shape shape_of(const struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    return {a->ne[0], a->ne[1], b->ne[1], b->ne[2] * b->ne[3], b->ne[2] / a->ne[2], b->ne[3] / a->ne[3],
            !mul_mat_streams(a->type, b->ne[1]), a->type == GGML_TYPE_F16};
}

const char * weight_matrix(const struct ggml_tensor * a, const struct ggml_tensor * b, int64_t batch, int64_t r2,
                           int64_t r3) {
    const int64_t i12 = batch % b->ne[2], i13 = batch / b->ne[2];
    return (const char *)a->data + (i12 / r2) * a->nb[2] + (i13 / r3) * a->nb[3];
}

// Depths [k0, k0 + n) of an activation row as f32 (any source stride, f32 or f16).
void load_row(const struct ggml_tensor * b, int64_t i1, int64_t batch, int64_t k0, int64_t n, float * out) {
    const char * src = row_at(b, i1, batch % b->ne[2], batch / b->ne[2]) + k0 * (int64_t)b->nb[0];
    if (b->type == GGML_TYPE_F16 && b->nb[0] == sizeof(ggml_fp16_t)) {
        kernels().fp16_to_fp32((const ggml_fp16_t *)src, out, n);
        return;
    }
    if (b->type == GGML_TYPE_F32 && b->nb[0] == sizeof(float)) {
        std::memcpy(out, src, (size_t)n * sizeof(float)); // the loop below reloads the type after each store
        return;
    }
    for (int64_t i = 0; i < n; ++i) {
        const char * p = src + i * (int64_t)b->nb[0];
        out[i] = b->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(*(const ggml_fp16_t *)p) : *(const float *)p;
    }
}

struct Epilogue;
void apply_epilogue(const Epilogue & e, const struct ggml_tensor * product, int64_t batch, int64_t n0, int64_t n1,
                    int64_t m0, int64_t m1);
const struct ggml_tensor * epilogue_out(const Epilogue & e);

// ---- GEMV --------------------------------------------------------------------------------------

// Of the values [m0, m0 + run) of rows [row, row + N) of a contiguous result, those in the contiguous part
// the set_rows node w reads, written as w writes them (checked by the plan).
void write_rows_out(const struct ggml_tensor * w, const struct ggml_tensor * result, int64_t row, const Shape & s,
                    int64_t m0, int64_t run) {
    const int64_t at = ((const char *)w->src[0]->data - (const char *)result->data) / (int64_t)sizeof(float);
    const int64_t end = at + ggml_nelements(w->src[0]);
    for (int64_t n = 0; n < s.N; ++n) {
        const int64_t first = (row + n) * s.M + m0;
        const int64_t lo = std::max(first, at), hi = std::min(first + run, end);
        if (lo < hi) {
            set_rows_span(w, lo - at, hi - at);
        }
    }
}

size_t gemv_row_bytes(const struct ggml_tensor * a) {
    return align_up(ggml_row_size(dot_type(a->type), a->ne[0]));
}

// The (few) activation rows once for all tasks, into the work buffer: f32, or quantised for the integer
// dot products (from the row in place where it is contiguous f32).
void gemv_prepare(const compute_params * params, struct ggml_tensor * dst, const Shape & s) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const KernelTable & k = kernels();
    const enum ggml_type dt = dot_type(a->type);
    const size_t row_bytes = gemv_row_bytes(a);
    thread_local std::vector<float> tmp;
    tmp.resize((size_t)s.K);
    for (int64_t r = 0; r < s.N * s.batches; ++r) {
        char * out = (char *)params->wdata + (size_t)r * row_bytes;
        const int64_t i1 = r % s.N, batch = r / s.N;
        const float * row = tmp.data();
        if (dt == GGML_TYPE_F32) {
            load_row(b, i1, batch, 0, s.K, (float *)out);
            continue;
        }
        if (b->type == GGML_TYPE_F32 && b->nb[0] == sizeof(float)) {
            row = (const float *)row_at(b, i1, batch % b->ne[2], batch / b->ne[2]);
        } else {
            load_row(b, i1, batch, 0, s.K, tmp.data());
        }
        if (dt == GGML_TYPE_Q8_0) {
            k.quantize_q8_0(row, out, s.K);
        } else {
            k.quantize_q8_K(row, out, s.K);
        }
    }
}

using rows_dot = void (*)(int64_t, const void *, size_t, int64_t, const void *, float *);

// The types whose kernels take several weight rows per call (q8_0 has its own, for several activation rows too).
rows_dot rows_dot_for(const KernelTable & k, enum ggml_type t) {
    switch (t) {
    case GGML_TYPE_F32:
        return k.rows_f32;
    case GGML_TYPE_F16:
        return k.rows_f16_f32;
    case GGML_TYPE_Q4_0:
        return k.rows_q4_0_q8_0;
    default:
        return nullptr;
    }
}

using cols_dot = void (*)(int64_t, const void *, size_t, int64_t, const void *, size_t, int, float *, size_t);

// The types whose kernels dot several weight rows against several activation rows per call (up to
// cols_per_call), each weight block read once for all of them.
int cols_per_call(enum ggml_type t) {
    return t == GGML_TYPE_F16 ? MAX_F16_DOT_COLS : MAX_DOT_COLS;
}

cols_dot cols_dot_for(const KernelTable & k, enum ggml_type t) {
    switch (t) {
    case GGML_TYPE_F16:
        return k.rows_f16_f32_cols;
    case GGML_TYPE_Q8_0:
        return k.rows_q8_0_q8_0;
    default:
        return nullptr;
    }
}

// Weight rows dotted as one block: a block that stays in L1 while every activation row passes over it, so
// each activation row comes from L2 (or L1) once per block, and the kernels that dot several rows per call
// get many.
int64_t block_rows(const struct ggml_tensor * a) {
    constexpr int64_t L1_BYTES = 16 << 10;
    const int64_t rows = L1_BYTES / (int64_t)ggml_row_size(a->type, a->ne[0]);
    return rows < 1 ? 1 : rows;
}

// A task's run of weight rows against the prepared activation rows. Each product is one row dot (or a
// kernel's rows with the bits of one row dot each), so a row's result does not depend on the other rows, the
// block or the task. epi, where not NULL: the adds each task applies to its run of results once done.
void gemv(const compute_params * params, struct ggml_tensor * dst, const Shape & s, const Epilogue * epi) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const KernelTable & k = kernels();
    const size_t row_bytes = gemv_row_bytes(a);
    const auto * act = (const char *)params->wdata;
    constexpr int64_t POLL_DOTS = 256; // row dots between abort polls
    const quant_dot qdot = quant_dot_for(k, a->type);
    const rows_dot rdot = rows_dot_for(k, a->type);
    const cols_dot cdot = cols_dot_for(k, a->type);
    // With one activation row, or a kernel that reads a weight block once for all of them, there is no block
    // to keep in L1: runs per call as long as the abort polls allow (q8_0 converts the activation scales once
    // per call, f16 pairs long rows), f16 over several rows at least F16_CALL_BYTES of weights, so that the
    // halves its kernel reads side by side lie far apart (16 rows from memory: 0.9x the time of 16-row calls).
    // One activation row: calls of at least ROW_CALL_BYTES, so that the four runs the kernels read side by side
    // are long streams (calls of 256 short rows restarted them every few KB: 1.15x the time from memory).
    // q8_0 against several activation rows turns those rows once per call: its calls take POLL_DOTS weight
    // rows whatever their count (64-row calls at four rows spent 1.5 % of a decode step on the turning).
    constexpr int64_t F16_CALL_BYTES = 256 << 10, ROW_CALL_BYTES = 4 << 20;
    const bool once = s.N == 1 || cdot;
    const bool turned = s.N > 1 && cdot && a->type == GGML_TYPE_Q8_0;
    const int64_t least = s.N == 1 ? ROW_CALL_BYTES / (int64_t)a->nb[1]
                          : cdot && a->type == GGML_TYPE_F16 ? F16_CALL_BYTES / (int64_t)a->nb[1] : 1;
    const int64_t block = once ? std::max<int64_t>(least, turned ? POLL_DOTS : POLL_DOTS / s.N) : block_rows(a);

    const int64_t total = s.M * s.batches;
    int64_t r0, r1;
    split_rows(total, params->ith, params->nth, &r0, &r1);
    int64_t since_poll = POLL_DOTS;
    // One run of weight rows per batch: pointers step along it, no index arithmetic per row.
    for (int64_t r = r0; r < r1;) {
        const int64_t batch = r / s.M, m0 = r % s.M;
        const int64_t end = r1 - r < s.M - m0 ? r1 : r + (s.M - m0);
        const char * w = weight_matrix(a, b, batch, s.r2, s.r3) + m0 * a->nb[1];
        auto * out = (char *)dst->data + (batch % b->ne[2]) * dst->nb[2] + (batch / b->ne[2]) * dst->nb[3] +
                     m0 * (int64_t)sizeof(float);
        const char * x0 = act + (size_t)(batch * s.N) * row_bytes;
        const int64_t run = end - r;
        // The run in calls of even length, so the last one's streams are not left short.
        const int64_t calls = (run + block - 1) / block, per_call = once ? (run + calls - 1) / calls : block;
        while (r < end) {
            if (since_poll >= POLL_DOTS) {
                if (should_stop(params)) {
                    return;
                }
                since_poll = 0;
            }
            const int64_t rows = end - r < per_call ? end - r : per_call;
            since_poll += rows * s.N;
            if (cdot && (s.N > 1 || !rdot)) {
                // Each weight block once for as many activation rows as a call takes.
                const int most = cols_per_call(a->type);
                for (int64_t n = 0; n < s.N; n += most) {
                    const int cols = (int)(s.N - n < most ? s.N - n : most);
                    cdot(s.K, w, a->nb[1], rows, x0 + (size_t)n * row_bytes, row_bytes, cols,
                         (float *)(out + n * dst->nb[1]), dst->nb[1]);
                }
            } else {
                for (int64_t n = 0; n < s.N; ++n) {
                    const char * x = x0 + (size_t)n * row_bytes;
                    auto * o = (float *)(out + n * dst->nb[1]);
                    if (rdot) {
                        rdot(s.K, w, a->nb[1], rows, x, o);
                        continue;
                    }
                    for (int64_t j = 0; j < rows; ++j) {
                        o[j] = qdot(s.K, w + j * a->nb[1], x);
                    }
                }
            }
            r += rows;
            w += rows * a->nb[1];
            out += rows * (int64_t)sizeof(float);
        }
        if (epi) {
            apply_epilogue(*epi, dst, batch, 0, s.N, m0, m0 + run);
        }
        for (const struct ggml_tensor * w : params->rows_out) {
            if (w) {
                write_rows_out(w, epi ? epilogue_out(*epi) : dst, batch * s.N, s, m0, run);
            }
        }
    }
}

// ---- Epilogue ----------------------------------------------------------------------------------

// Element-wise nodes after a product that only the product reads, run by each task on its block of the
// product while the block is in cache: no pass of their own over memory, no wait for all threads between
// them. Each step runs the kernel its own node runs on the same values, on row segments that start at a
// multiple of the panel width (a multiple of every vector length), so each value comes out as the node
// would make it. A streamed product's tasks split its rows anywhere: each step's kernel takes its values lane
// by lane (a tail through a padded vector), so a value does not depend on where its segment starts either.
// A decode step's gelu after its feed-forward product ran alone on one thread while the others waited.
constexpr int MAX_EPILOGUE_STEPS = 3;

struct EpilogueStep {
    enum ggml_unary_op unary; // GGML_UNARY_OP_COUNT: an add or mul of `other`, a scale or swoosh of `node`'s
    const struct ggml_tensor * other;
    const struct ggml_tensor * node;
};

float param_f32(const struct ggml_tensor * t, int i) {
    float v;
    std::memcpy(&v, &t->op_params[i], sizeof(v));
    return v;
}

struct Epilogue {
    EpilogueStep steps[MAX_EPILOGUE_STEPS];
    int n;
    struct ggml_tensor * out; // the last node's result
};

const struct ggml_tensor * epilogue_out(const Epilogue & e) {
    return e.out;
}

// The step `node` makes of `prev` (the node before it in the group), if it can join the epilogue: an add or
// mul of a tensor with rows as long as the product's (repeated over the product's rows; the mul is a gated
// feed-forward's act(gate) * up), a scale (a half-step feed-forward's), gelu, exact gelu, relu, silu or swoosh.
bool epilogue_step(const struct ggml_tensor * prev, const struct ggml_tensor * node, EpilogueStep * step) {
    if (node->type != GGML_TYPE_F32 || node->nb[0] != sizeof(float) || !ggml_are_same_shape(node, prev)) {
        return false;
    }
    if (node->op == GGML_OP_ADD || node->op == GGML_OP_MUL) {
        const struct ggml_tensor * other = node->src[0] == prev ? node->src[1] : node->src[0];
        if ((node->src[0] != prev && node->src[1] != prev) || other == prev || other->type != GGML_TYPE_F32 ||
            other->nb[0] != sizeof(float) || other->ne[0] != prev->ne[0] || !ggml_can_repeat(other, prev)) {
            return false;
        }
        *step = {GGML_UNARY_OP_COUNT, other, node};
        return true;
    }
    if ((node->op == GGML_OP_SWOOSH || node->op == GGML_OP_SCALE) && node->src[0] == prev && ggml_is_contiguous(node)) {
        *step = {GGML_UNARY_OP_COUNT, nullptr, node};
        return true;
    }
    if (node->op == GGML_OP_UNARY && node->src[0] == prev && ggml_is_contiguous(node)) {
        const enum ggml_unary_op op = ggml_get_unary_op(node);
        if (op == GGML_UNARY_OP_GELU || op == GGML_UNARY_OP_GELU_ERF || op == GGML_UNARY_OP_RELU ||
            op == GGML_UNARY_OP_SILU) {
            *step = {op, nullptr, node};
            return true;
        }
    }
    return false;
}

// The steps of group[1..] up to `last`, as far as they can join.
Epilogue epilogue_of(struct ggml_tensor * const * group, const struct ggml_tensor * last) {
    Epilogue e{};
    for (int i = 1; e.n < MAX_EPILOGUE_STEPS && group[i - 1] != last; ++i) {
        if (!epilogue_step(group[i - 1], group[i], &e.steps[e.n]) ||
            std::find(group, group + i, e.steps[e.n].other) != group + i) { // the group's results are not written
            break;
        }
        ++e.n;
        e.out = group[i];
    }
    return e;
}

struct Extent {
    const char * begin;
    const char * end;
};

Extent extent_of(const struct ggml_tensor * t) {
    return {(const char *)t->data, (const char *)t->data + ggml_nbytes(t)};
}

bool overlap(const struct ggml_tensor * x, const struct ggml_tensor * y) {
    const Extent a = extent_of(x), b = extent_of(y);
    return a.begin < b.end && b.begin < a.end;
}

// The same elements at the same places: a value is read and written by the same step.
bool same_place(const struct ggml_tensor * x, const struct ggml_tensor * y) {
    return x->data == y->data && ggml_are_same_shape(x, y) && ggml_are_same_stride(x, y);
}

// Rows [n0, n1) x columns [m0, m1) of one batch of the product through the steps into e.out. The steps
// before the last go through a row of scratch, so an operand that shares the result's memory is read before
// the result is written over it.
void apply_epilogue(const Epilogue & e, const struct ggml_tensor * product, int64_t batch, int64_t n0, int64_t n1,
                    int64_t m0, int64_t m1) {
    const KernelTable & k = kernels();
    thread_local std::vector<float> scratch;
    scratch.resize((size_t)(m1 - m0));
    const int64_t i2 = batch % product->ne[2], i3 = batch / product->ne[2];
    for (int64_t n = n0; n < n1; ++n) {
        const float * in = (const float *)row_at(product, n, i2, i3) + m0;
        for (int j = 0; j < e.n; ++j) {
            float * out = j + 1 == e.n ? (float *)row_at(e.out, n, i2, i3) + m0 : scratch.data();
            const EpilogueStep & st = e.steps[j];
            if (st.unary == GGML_UNARY_OP_GELU) {
                k.gelu_f32(in, out, m1 - m0);
            } else if (st.unary == GGML_UNARY_OP_GELU_ERF) {
                k.gelu_erf_f32(in, out, m1 - m0);
            } else if (st.unary == GGML_UNARY_OP_RELU) {
                relu_row(in, out, m1 - m0);
            } else if (st.unary == GGML_UNARY_OP_SILU) {
                k.silu_f32(in, out, m1 - m0);
            } else if (st.node->op == GGML_OP_SCALE) {
                scale_row(in, out, m1 - m0, param_f32(st.node, 0), param_f32(st.node, 1));
            } else if (!st.other) {
                k.swoosh_f32(in, out, m1 - m0, param_f32(st.node, 0), param_f32(st.node, 1), param_f32(st.node, 2));
            } else {
                const struct ggml_tensor * o = st.other;
                const float * y = (const float *)row_at(o, n % o->ne[1], i2 % o->ne[2], i3 % o->ne[3]) + m0;
                (st.node->op == GGML_OP_MUL ? k.mul_f32 : k.add_f32)(in, y, out, m1 - m0);
            }
            in = out;
        }
    }
}

// ---- GEMM --------------------------------------------------------------------------------------

int64_t n_panels(int64_t N) {
    return (N + GEMM_ROWS - 1) / GEMM_ROWS;
}

// A task's own buffer for its activation panels at one depth block.
size_t b_buffer_bytes() {
    return align_up((size_t)(B_PANELS_L2 * GEMM_ROWS * KC_MAX) * sizeof(float));
}

// The depth split into blocks of whole steps (a multiple of the weight type's block, so each block converts
// on its own), as even as the steps allow and none deeper than KC_MAX: a short tail pass would reload and
// store every C tile for little work (288 runs as one block, not 256 + 32; 1152 as four of 288). Blocks
// depend on the depth alone, so every thread count gives the same bits.
struct DepthBlocks {
    int64_t K, step, steps, count;
};

DepthBlocks depth_blocks(const struct ggml_tensor * a) {
    const int64_t K = a->ne[0];
    const int64_t blck = ggml_blck_size(a->type);
    const int64_t step = blck > 32 ? blck : 32;
    const int64_t steps = (K + step - 1) / step;
    const int64_t per = KC_MAX / step; // at least 1: no weight block is deeper than KC_MAX
    return {K, step, steps, (steps + per - 1) / per};
}

// Where block j starts (j = count: the depth).
int64_t block_start(const DepthBlocks & d, int64_t j) {
    const int64_t k = j * d.steps / d.count * d.step;
    return k < d.K ? k : d.K;
}

// On several tasks f16 weights stay f16 in the stripe, widened in registers by the tile that reads them:
// every tile reads the whole stripe, at half the bytes. A Parakeet 30 s request took 0.93-0.96x the time on
// 4 threads (the packing itself, a reorder of the bits, took as long as converting them: it waits on the
// weights). On one task the tiles are few and long (B_PANELS_L2 activation panels each), and widening a
// panel for each of them saved nothing (1.0-1.04x the time). Where the kernel set has no f16 tile, f32.
bool f16_panels(const Shape & s, int tasks) {
    return s.f16 && tasks > 1 && kernels().gemm_tile_f16;
}

// Weight rows packed at once, shared by the threads: whole panels, all depths, about STRIPE_BYTES of f16
// panels (half) or f32 ones.
int64_t stripe_rows(const Shape & s, int width, bool half) {
    constexpr int64_t STRIPE_BYTES = 4 << 20;
    const int64_t fit = STRIPE_BYTES / (s.K * panel_bytes(half)) / width * width;
    const int64_t all = (s.M + width - 1) / width * width;
    const int64_t rows = fit < width ? width : fit;
    return rows < all ? rows : all;
}

size_t stripe_bytes(const Shape & s, int width, bool half) {
    return align_up((size_t)(stripe_rows(s, width, half) * s.K * panel_bytes(half)));
}

// Weight rows [m0, m0 + width) x depths [k0, k0 + kc) as one panel interleaved by depth; rows past M
// are zero (left-over bits could be subnormals, slow to multiply on some cores). An f16 panel (half) keeps
// the weights' bits; f32 rows are read in place, other types converted to f32 once here (a whole f16 panel
// as it is interleaved).
void pack_a(const struct ggml_tensor * a, const char * mat, int64_t M, int64_t m0, int64_t k0, int64_t kc, int width,
            bool half, void * panel, std::vector<float> & rows) {
    const KernelTable & k = kernels();
    const size_t offset = ggml_row_size(a->type, k0);
    if (half) {
        const int64_t n = M - m0 < width ? M - m0 : width;
        auto * out = (uint16_t *)panel;
        k.transpose_16((const uint16_t *)(mat + m0 * a->nb[1] + offset), (int64_t)(a->nb[1] / sizeof(ggml_fp16_t)), n,
                       kc, out, width);
        for (int64_t d = 0; d < kc && n < width; ++d) {
            std::memset(out + d * width + n, 0, (size_t)(width - n) * sizeof(uint16_t));
        }
        return;
    }
    auto * out = (float *)panel;
    if (a->type == GGML_TYPE_F16 && m0 + width <= M) {
        // A whole panel of f16 rows: converted and interleaved in one pass of register transposes.
        k.transpose_f16_f32((const ggml_fp16_t *)(mat + m0 * a->nb[1] + offset), (int64_t)(a->nb[1] / sizeof(ggml_fp16_t)),
                            width, kc, out, width);
        return;
    }
    rows.resize((size_t)(width * kc));
    const float * src[MAX_WIDTH];
    for (int r = 0; r < width; ++r) {
        const int64_t m = m0 + r;
        float * own = rows.data() + r * kc;
        const char * row = mat + m * a->nb[1] + offset;
        if (m >= M) {
            std::memset(own, 0, (size_t)kc * sizeof(float));
        } else if (a->type == GGML_TYPE_F32) {
            own = (float *)row;
        } else if (a->type == GGML_TYPE_F16) {
            k.fp16_to_fp32((const ggml_fp16_t *)row, own, kc);
        } else {
            ggml_get_type_traits(a->type)->to_float(row, own, kc);
        }
        src[r] = own;
    }
    k.interleave_rows(src, width, kc, out);
}

// Activation rows [n0, n0 + GEMM_ROWS) x depths [k0, k0 + kc) of a batch as one panel interleaved by
// depth; rows past N are zero. Contiguous f32 rows are read in place, others converted first.
void pack_b(const struct ggml_tensor * b, int64_t N, int64_t n0, int64_t batch, int64_t k0, int64_t kc, float * out,
            std::vector<float> & rows) {
    rows.resize((size_t)(GEMM_ROWS * kc));
    const float * src[GEMM_ROWS];
    for (int r = 0; r < GEMM_ROWS; ++r) {
        float * own = rows.data() + r * kc;
        if (n0 + r >= N) {
            std::memset(own, 0, (size_t)kc * sizeof(float));
            src[r] = own;
        } else if (b->type == GGML_TYPE_F32 && b->nb[0] == sizeof(float)) {
            src[r] = (const float *)row_at(b, n0 + r, batch % b->ne[2], batch / b->ne[2]) + k0;
        } else {
            load_row(b, n0 + r, batch, k0, kc, own);
            src[r] = own;
        }
    }
    kernels().interleave_rows(src, GEMM_ROWS, kc, out);
}

// Tasks: ranges of activation panels, each packed by its task into the task's own L2-sized buffer one
// depth block at a time (so no packed copy of all activations goes through memory), times groups of
// weight panels (with several, the shared panels below). A weight panel comes from the shared stripe into
// L1 once per task and serves each of the task's activation panels. With activations enough for every
// thread's tasks, each task takes a range and every weight panel of the stripe, as one thread does: cutting
// the weights into groups instead (long ranges, each activation panel read once per group) cost eight
// threads 5-17 % more processor time in the products of a 1,500-frame encoder. Otherwise one group,
// unless there are too few ranges to give every thread several tasks.
struct TaskGrid {
    int64_t ranges, groups;
};

// Tiles per thread: MIN_TILES_PER_THREAD, doubled (up to MAX_TILES_PER_THREAD) while a tile keeps at least
// TILE_MADDS multiply-adds. A node ends with its last tile, so threads that ran out of tiles wait for up to one
// tile: at four per thread a feed-forward product's tiles took near 2 ms on eight threads, four times its
// projections'. Smaller ones would read their panels from L3 for too little work.
constexpr int64_t MIN_TILES_PER_THREAD = 4;
constexpr int64_t MAX_TILES_PER_THREAD = 16;
constexpr int64_t TILE_MADDS = 8 << 20;

int64_t tiles_per_thread(int64_t madds, int nth) {
    int64_t per = MIN_TILES_PER_THREAD;
    while (per < MAX_TILES_PER_THREAD && madds / (2 * per * nth) >= TILE_MADDS) {
        per *= 2;
    }
    return per;
}

// madds: the round's multiply-adds (all its activation rows by its weight rows at full depth).
TaskGrid task_grid(int64_t np, int64_t panels, int64_t madds, int nth) {
    const int64_t want = nth > 1 ? tiles_per_thread(madds, nth) * nth : 1;
    int64_t ranges = (np + B_PANELS_L2 - 1) / B_PANELS_L2;
    if (ranges < want && np >= want) {
        return {want, 1};
    }
    if (ranges < want) {
        ranges = np < want ? np : want;
    }
    int64_t groups = 1;
    if (ranges < want) {
        groups = (want + ranges - 1) / ranges;
        groups = groups < panels ? groups : panels;
    }
    return {ranges, groups};
}

// A node ends with its last tile, and a thread that took one of the last tiles (or lost its core inside it)
// keeps the others waiting for up to a tile: the round's last tile per thread is cut into up to TAIL_PARTS
// parts along its weight panels, so the threads finish within a part of a tile of each other. The parts
// compute the same blocks the same way, so the bits stay those of one thread.
constexpr int64_t TAIL_PARTS = 4;

struct Tile {
    int64_t q0, q1; // activation panels
    int64_t i0, i1; // weight panels of the round
};

struct TileSplit {
    int64_t whole; // tiles taken whole, the first ones
    int64_t parts; // parts of each tile after them
    int64_t units; // tiles and parts, as tasks take them
};

TileSplit tile_split(const TaskGrid & grid, int64_t panels, int nth) {
    const int64_t tiles = grid.ranges * grid.groups;
    const int64_t tail = nth > 1 ? (tiles < nth ? tiles : nth) : 0;
    const int64_t narrowest = panels / grid.groups;
    const int64_t parts = tail > 0 ? (narrowest < TAIL_PARTS ? narrowest : TAIL_PARTS) : 1;
    return {tiles - tail, parts, tiles - tail + tail * parts};
}

Tile tile_at(const TaskGrid & grid, const TileSplit & split, int64_t np, int64_t panels, int64_t unit) {
    const int64_t t = unit < split.whole ? unit : split.whole + (unit - split.whole) / split.parts;
    const int64_t g = t / grid.ranges, r = t % grid.ranges;
    Tile tile{r * np / grid.ranges, (r + 1) * np / grid.ranges, g * panels / grid.groups, (g + 1) * panels / grid.groups};
    if (unit >= split.whole) {
        const int64_t part = (unit - split.whole) % split.parts, n = tile.i1 - tile.i0;
        tile.i1 = tile.i0 + (part + 1) * n / split.parts;
        tile.i0 += part * n / split.parts;
    }
    return tile;
}

// With several groups of weight panels, each activation panel is needed by a task of every group: packed
// once into a buffer the tasks share (beside the weight stripe, in the same turns) rather than by each of
// them, where the whole batch's panels fit SHARED_B_BYTES. Thread counts give the same bits either way.
constexpr size_t SHARED_B_BYTES = 8 << 20;

size_t shared_b_bytes(const Shape & s) {
    return align_up((size_t)(n_panels(s.N) * GEMM_ROWS * s.K) * sizeof(float));
}

// Room for them in the work buffer: on more than one thread, where they fit.
bool has_shared_b(const Shape & s, int nth) {
    return nth > 1 && shared_b_bytes(s) <= SHARED_B_BYTES;
}

int64_t round_madds(const Shape & s, int64_t m_rows) {
    return s.N * m_rows * s.K;
}

bool shares_b(const Shape & s, int width, int nth) {
    const int64_t rows = stripe_rows(s, width, f16_panels(s, nth)), panels = (rows + width - 1) / width;
    return has_shared_b(s, nth) && task_grid(n_panels(s.N), panels, round_madds(s, rows), nth).groups > 1;
}

// What the tasks of a GEMM share, at the start of the work buffer, zeroed by the node's prepare. Work
// goes in rounds (a batch's stripe of weights): its units of weight packing, then its tiles, each handed
// to whichever task asks next. Counts run on over the rounds, so nothing is reset while tasks run.
// One cache line each (the work buffer is not aligned to more than its allocator gives, so by padding).
template <typename T> struct Line {
    T value;
    char pad[ALIGN - sizeof(T)];
};

struct GemmCounters {
    Line<std::atomic<uint32_t>> packs_taken;
    Line<Signal> packs_done;
    Line<std::atomic<uint32_t>> tiles_taken;
    Line<Signal> tiles_done;
};

constexpr size_t COUNTERS_BYTES = sizeof(GemmCounters);

// The next of [taken, end) or -1: never takes a number past end, which belongs to the next round.
int64_t take(std::atomic<uint32_t> & taken, uint32_t end) {
    for (uint32_t t = taken.load(std::memory_order_relaxed); t < end;) {
        if (taken.compare_exchange_weak(t, t + 1, std::memory_order_relaxed)) {
            return t;
        }
    }
    return -1;
}

void wait_for(Signal & done, uint32_t count) {
    for (uint32_t v = done.load(); v < count; v = done.load()) {
        done.wait_while(v);
    }
}

// The GEMM's tasks are interchangeable: whichever threads are running pack the weights and compute the
// tiles, and a task waits only for work another task has taken and is doing (the packing it needs, or
// the last round's tiles before their weights are packed over), never for a thread that has not come.
// Task ith owns activation buffer ith. Taken work is always finished, after an abort without computing,
// so no count falls short.
// epi, where not NULL: the element-wise nodes each task applies to its block once the block is complete.
void gemm(const compute_params * params, struct ggml_tensor * dst, const Shape & s, const Epilogue * epi) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const KernelTable & k = kernels();
    const int width = k.width;
    // Work buffer: the counters, the packed weight stripe, the shared activation panels where they are shared
    // (panel q at depth k0 starting at (q * K + k0) * GEMM_ROWS), each task's own activation panels.
    auto * counters = (GemmCounters *)params->wdata;
    auto * stripe = (char *)params->wdata + COUNTERS_BYTES;
    const bool shared = shares_b(s, width, params->nth);
    const bool half = f16_panels(s, params->nth);
    auto * shared_b = (float *)(stripe + stripe_bytes(s, width, half));
    auto * bbuf = (float *)((char *)shared_b + (has_shared_b(s, params->nth) ? shared_b_bytes(s) : 0) +
                            (size_t)params->ith * b_buffer_bytes());
    thread_local std::vector<float> rows;

    const int64_t np = n_panels(s.N);
    const DepthBlocks depth = depth_blocks(a);
    const int64_t k_blocks = depth.count;
    const int64_t sb = stripe_rows(s, width, half);
    const int64_t value_bytes = panel_bytes(half);
    const int64_t ldc = (int64_t)(dst->nb[1] / sizeof(float));
    uint32_t packs_before = 0, tiles_before = 0; // the units and tiles of the rounds before this one
    for (int64_t batch = 0; batch < s.batches; ++batch) {
        const char * mat = weight_matrix(a, b, batch, s.r2, s.r3);
        auto * c = (float *)((char *)dst->data + (batch % b->ne[2]) * dst->nb[2] + (batch / b->ne[2]) * dst->nb[3]);
        for (int64_t s0 = 0; s0 < s.M; s0 += sb) {
            wait_for(counters->tiles_done.value, tiles_before); // no tile still reads the stripe
            // The stripe's weights as panels, one (panel, depth block) unit per turn; panel i at depth
            // k0 starts at (i * K + k0) * width.
            const int64_t m_rows = s.M - s0 < sb ? s.M - s0 : sb;
            const int64_t panels = (m_rows + width - 1) / width;
            // A batch's shared activation panels in its first round, after the weights' units.
            const int64_t b_units = shared && s0 == 0 ? np * k_blocks : 0;
            const uint32_t packs_end = packs_before + (uint32_t)(panels * k_blocks + b_units);
            for (int64_t u = take(counters->packs_taken.value, packs_end); u >= 0; u = take(counters->packs_taken.value, packs_end)) {
                const int64_t unit = u - packs_before;
                const bool weights = unit < panels * k_blocks;
                const int64_t unit_of = weights ? unit : unit - panels * k_blocks;
                const int64_t i = unit_of / k_blocks, j = unit_of % k_blocks;
                const int64_t k0 = block_start(depth, j), kc = block_start(depth, j + 1) - k0;
                if (!stopped(params) && weights) {
                    pack_a(a, mat, s.M, s0 + i * width, k0, kc, width, half,
                           stripe + (i * s.K + k0) * width * value_bytes, rows);
                } else if (!stopped(params)) {
                    pack_b(b, s.N, i * GEMM_ROWS, batch, k0, kc, shared_b + (i * s.K + k0) * GEMM_ROWS, rows);
                }
                counters->packs_done.value.add(1);
            }
            wait_for(counters->packs_done.value, packs_end);
            packs_before = packs_end;

            const TaskGrid grid = task_grid(np, panels, round_madds(s, m_rows), params->nth);
            const TileSplit split = tile_split(grid, panels, params->nth);
            const uint32_t tiles_end = tiles_before + (uint32_t)split.units;
            for (int64_t u = take(counters->tiles_taken.value, tiles_end); u >= 0; u = take(counters->tiles_taken.value, tiles_end)) {
                if (should_stop(params)) {
                    counters->tiles_done.value.add(1);
                    continue;
                }
                const auto [q0, q1, i0, i1] = tile_at(grid, split, np, panels, u - tiles_before);
                for (int64_t j = 0; j < k_blocks; ++j) {
                    const int64_t k0 = block_start(depth, j), kc = block_start(depth, j + 1) - k0;
                    for (int64_t q = q0; q < q1 && !shared; ++q) {
                        pack_b(b, s.N, q * GEMM_ROWS, batch, k0, kc, bbuf + (q - q0) * GEMM_ROWS * kc, rows);
                    }
                    // One weight panel stays in L1 while the task's activation panels stream from L2.
                    for (int64_t i = i0; i < i1; ++i) {
                        const int64_t m = s0 + i * width;
                        const int cols = (int)(s.M - m < width ? s.M - m : width);
                        const char * ap = stripe + (i * s.K + k0) * width * value_bytes;
                        for (int64_t q = q0; q < q1; ++q) {
                            const int64_t n0 = q * GEMM_ROWS;
                            const int rows_n = (int)(s.N - n0 < GEMM_ROWS ? s.N - n0 : GEMM_ROWS);
                            const float * bp = shared ? shared_b + (q * s.K + k0) * GEMM_ROWS
                                                      : bbuf + (q - q0) * GEMM_ROWS * kc;
                            if (half) {
                                k.gemm_tile_f16((const ggml_fp16_t *)ap, bp, kc, c + n0 * ldc + m, ldc, rows_n, cols,
                                                k0 > 0);
                            } else {
                                k.gemm_tile((const float *)ap, bp, kc, c + n0 * ldc + m, ldc, rows_n, cols, k0 > 0);
                            }
                        }
                    }
                }
                if (epi) {
                    const int64_t n1 = q1 * GEMM_ROWS < s.N ? q1 * GEMM_ROWS : s.N;
                    const int64_t m1 = s0 + i1 * width < s.M ? s0 + i1 * width : s.M;
                    apply_epilogue(*epi, dst, batch, q0 * GEMM_ROWS, n1, s0 + i0 * width, m1);
                }
                counters->tiles_done.value.add(1);
            }
            tiles_before = tiles_end;
        }
    }
}

} // namespace

bool supports_mul_mat(const struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    if (!a || !b) {
        return false;
    }
    switch (a->type) {
    case GGML_TYPE_F32:
    case GGML_TYPE_F16:
    case GGML_TYPE_Q4_0:
    case GGML_TYPE_Q8_0:
    case GGML_TYPE_Q3_K:
    case GGML_TYPE_Q4_K:
    case GGML_TYPE_Q5_K:
    case GGML_TYPE_Q6_K:
        break;
    default:
        return false;
    }
    return (b->type == GGML_TYPE_F32 || b->type == GGML_TYPE_F16) && dst->type == GGML_TYPE_F32 &&
           a->nb[0] == ggml_type_size(a->type) && dst->nb[0] == sizeof(float) && a->ne[0] == b->ne[0] &&
           dst->ne[0] == a->ne[1] && dst->ne[1] == b->ne[1] && dst->ne[2] == b->ne[2] && dst->ne[3] == b->ne[3] &&
           b->ne[2] % a->ne[2] == 0 && b->ne[3] % a->ne[3] == 0;
}

size_t work_size_mul_mat(const struct ggml_tensor * dst, int n_threads) {
    const Shape s = shape_of(dst);
    if (!s.gemm) {
        return (size_t)(s.N * s.batches) * gemv_row_bytes(dst->src[0]);
    }
    const int width = kernels().width;
    // A node may run on fewer tasks than threads, so in f32 panels: room for the stripe in either form.
    const size_t stripe = std::max(stripe_bytes(s, width, false), stripe_bytes(s, width, f16_panels(s, n_threads)));
    return COUNTERS_BYTES + stripe + (has_shared_b(s, n_threads) ? shared_b_bytes(s) : 0) +
           (size_t)n_threads * b_buffer_bytes();
}

int tasks_per_thread_mul_mat(const struct ggml_tensor * dst) {
    if (shape_of(dst).gemm) {
        return 1;
    }
    const size_t by_bytes = ggml_nbytes(dst->src[0]) / GEMV_TASK_BYTES;
    return (int)std::clamp<size_t>(by_bytes, GEMV_TASKS_PER_THREAD, GEMV_MAX_TASKS_PER_THREAD);
}

bool mul_mat_same_prepare(const struct ggml_tensor * x, const struct ggml_tensor * y) {
    return x->src[1] == y->src[1] && !shape_of(x).gemm && !shape_of(y).gemm &&
           dot_type(x->src[0]->type) == dot_type(y->src[0]->type);
}

size_t mul_mat_prologue_bytes(const struct ggml_tensor * product) {
    return (size_t)product->src[1]->ne[1] * gemv_row_bytes(product->src[0]);
}

const void * mul_mat_prologue_rows(const struct ggml_tensor * product, const float * rows, size_t stride, void * out) {
    const struct ggml_tensor * a = product->src[0];
    const enum ggml_type dt = dot_type(a->type);
    if (dt == GGML_TYPE_F32 && stride == gemv_row_bytes(a)) {
        return rows;
    }
    const KernelTable & k = kernels();
    const size_t row_bytes = gemv_row_bytes(a);
    for (int64_t r = 0; r < product->src[1]->ne[1]; ++r) {
        const auto * x = (const float *)((const char *)rows + (size_t)r * stride);
        char * y = (char *)out + (size_t)r * row_bytes;
        if (dt == GGML_TYPE_F32) {
            std::memcpy(y, x, (size_t)a->ne[0] * sizeof(float));
        } else if (dt == GGML_TYPE_Q8_0) {
            k.quantize_q8_0(x, y, a->ne[0]);
        } else {
            k.quantize_q8_K(x, y, a->ne[0]);
        }
    }
    return out;
}

void prepare_mul_mat(const compute_params * params, struct ggml_tensor * dst) {
    struct ggml_tensor * product = params->group ? params->group[0] : dst;
    const Shape s = shape_of(product);
    if (s.gemm) {
        new (params->wdata) GemmCounters{};
    } else {
        gemv_prepare(params, product, s);
    }
}

void forward_mul_mat(const compute_params * params, struct ggml_tensor * dst) {
    const Shape s = shape_of(dst);
    if (s.gemm) {
        gemm(params, dst, s, nullptr);
    } else {
        gemv(params, dst, s, nullptr);
    }
}

int mul_mat_epilogue_nodes(struct ggml_tensor * const * nodes, int n) {
    const struct ggml_tensor * product = nodes[0];
    if (product->op != GGML_OP_MUL_MAT || !supports_mul_mat(product)) {
        return 0;
    }
    return epilogue_of(nodes, n > MAX_EPILOGUE_STEPS ? nodes[MAX_EPILOGUE_STEPS] : nodes[n - 1]).n;
}

bool mul_mat_epilogue_memory_ok(struct ggml_tensor * const * group, int n) {
    const struct ggml_tensor * product = group[0];
    const Epilogue e = epilogue_of(group, group[n - 1]);
    if (e.n != n - 1) {
        return false;
    }
    const struct ggml_tensor * out = e.out;
    // The product's operands are read until every task is done; the product is written until then.
    if (overlap(out, product->src[0]) || overlap(out, product->src[1]) ||
        (overlap(out, product) && !same_place(out, product))) {
        return false;
    }
    for (int j = 0; j < e.n; ++j) {
        const struct ggml_tensor * o = e.steps[j].other;
        if (o && (overlap(o, product) || (overlap(o, out) && !same_place(o, out)))) {
            return false;
        }
    }
    return true;
}

void forward_mul_mat_epilogue(const compute_params * params, struct ggml_tensor * dst) {
    struct ggml_tensor * product = params->group[0];
    const Epilogue e = epilogue_of(params->group, dst);
    const Shape s = shape_of(product);
    if (s.gemm) {
        gemm(params, product, s, &e);
    } else {
        gemv(params, product, s, &e);
    }
}

} // namespace ggml_cpu
