// What a CPU op kernel sees, and the table from op to kernel.
#pragma once

#include "../core/ggml-impl.h"

#include <atomic>

namespace ggml_cpu {

struct compute_state;

// Cache writes one product's tasks may run (a key part and a value part).
constexpr int MAX_ROWS_OUT = 2;

struct compute_params {
    int ith; // this thread
    int nth; // threads taking part
    void * wdata;
    size_t wsize;
    compute_state * state;
    // The nodes of a fused group, first to last, for kernels that run one (NULL for a node on its own).
    struct ggml_tensor * const * group;
    // set_rows nodes that write parts of this streamed product's result, each task writing its part once
    // made (NULL: none).
    const struct ggml_tensor * rows_out[MAX_ROWS_OUT] = {};
};

// Long kernels call this between blocks: thread 0 polls the abort callback, every thread then sees
// the shared flag. True means stop and return.
bool should_stop(const compute_params * params);
// The shared flag alone, without polling the callback.
bool stopped(const compute_params * params);

struct op_entry {
    // NULL for ops that only describe memory (views); they cost nothing at compute time.
    void (*forward)(const compute_params * params, struct ggml_tensor * dst);
    bool (*supports)(const struct ggml_tensor * dst);
    size_t (*work_size)(const struct ggml_tensor * dst, int n_threads); // NULL: no work buffer
    // Tasks per thread a large node splits into, so threads that finish early (or kept their core) take
    // over the work of the others. NULL: one.
    int (*tasks_per_thread)(const struct ggml_tensor * dst) = nullptr;
    // Work all tasks share (an operand converted once into the work buffer), run by the thread that takes
    // the node's first task before any task of the node starts. NULL: none.
    void (*prepare)(const compute_params * params, struct ggml_tensor * dst) = nullptr;
};

// Entry for an op; an op without an entry is not supported.
const op_entry * op_table_entry(enum ggml_op op);

// Rows [first, last) of `total` that thread ith of nth handles.
inline void split_rows(int64_t total, int ith, int nth, int64_t * first, int64_t * last) {
    const int64_t per = (total + nth - 1) / nth;
    *first = per * ith < total ? per * ith : total;
    *last = *first + per < total ? *first + per : total;
}

// Kernels of the op families, one source file each.
void forward_add(const compute_params * params, struct ggml_tensor * dst);
void forward_mul(const compute_params * params, struct ggml_tensor * dst);
bool supports_binary(const struct ggml_tensor * dst);
void forward_mul_mat(const compute_params * params, struct ggml_tensor * dst);
bool supports_mul_mat(const struct ggml_tensor * dst);
void forward_copy(const compute_params * params, struct ggml_tensor * dst);
bool supports_copy(const struct ggml_tensor * dst);
void forward_sub(const compute_params * params, struct ggml_tensor * dst);
void forward_div(const compute_params * params, struct ggml_tensor * dst);
size_t work_size_mul_mat(const struct ggml_tensor * dst, int n_threads);
int tasks_per_thread_mul_mat(const struct ggml_tensor * dst);
// Also for a fused group, whose first node is the product.
void prepare_mul_mat(const compute_params * params, struct ggml_tensor * dst);
// Products whose prepare makes the same bytes (streamed products of one activation whose row dots take it
// as one type): one's prepared work serves the other, where nothing writes the activation between them.
bool mul_mat_same_prepare(const struct ggml_tensor * x, const struct ggml_tensor * y);
// A streamed product's activation rows as its prepare makes them, from f32 rows `stride` bytes apart given in
// place of its operand's (a norm its tasks run themselves): `rows` itself where its row dots take them as they
// lie, else written to `out`, of mul_mat_prologue_bytes.
size_t mul_mat_prologue_bytes(const struct ggml_tensor * product);
const void * mul_mat_prologue_rows(const struct ggml_tensor * product, const float * rows, size_t stride, void * out);
// A product nodes[0] and the element-wise nodes after it (adds and muls of a tensor with the product's row
// length, the activations): how many of nodes[1..n) may run as its epilogue by their ops and shapes (0: none). That
// only the group reads its intermediate results is for the caller to check.
int mul_mat_epilogue_nodes(struct ggml_tensor * const * nodes, int n);
// True when the group of n nodes may run fused as its tensors lie in memory: the result shares no memory
// with what the GEMM reads or writes while other tasks still run, other than element for element.
bool mul_mat_epilogue_memory_ok(struct ggml_tensor * const * group, int n);
// Runs params->group, whose last node is dst: the product, each task then applying the rest to its block.
void forward_mul_mat_epilogue(const compute_params * params, struct ggml_tensor * dst);
void forward_unary(const compute_params * params, struct ggml_tensor * dst);
bool supports_unary(const struct ggml_tensor * dst);
void forward_glu(const compute_params * params, struct ggml_tensor * dst);
bool supports_glu(const struct ggml_tensor * dst);
// relu of a row, as the unary node computes it (also the GEMM epilogue's relu step).
void relu_row(const float * x, float * y, int64_t n);
// x * s + b of a row, as the scale node computes it (also the epilogue's scale step).
void scale_row(const float * x, float * y, int64_t n, float s, float b);
void forward_mean(const compute_params * params, struct ggml_tensor * dst);
void forward_argmax_first(const compute_params * params, struct ggml_tensor * dst);
bool supports_reduce(const struct ggml_tensor * dst);
void forward_norm(const compute_params * params, struct ggml_tensor * dst);
void forward_group_norm(const compute_params * params, struct ggml_tensor * dst);
bool supports_norm(const struct ggml_tensor * dst);
// norm or rms_norm, times a row, plus a row: one pass over the rows into the add's result.
bool fusable_norm_mul_add(const struct ggml_tensor * norm, const struct ggml_tensor * mul,
                          const struct ggml_tensor * add);
void forward_norm_mul_add(const compute_params * params, struct ggml_tensor * add);
// The same without the add (norms without a bias): one pass into the mul's result.
bool fusable_norm_mul(const struct ggml_tensor * norm, const struct ggml_tensor * mul);
void forward_norm_mul(const compute_params * params, struct ggml_tensor * mul);
// Every row of a fused norm -> mul (-> add) group of n nodes, as the group computes it, into out (rows
// `stride` bytes apart, contiguous values).
void norm_group_rows(struct ggml_tensor * const * group, int n, float * out, size_t stride);
bool fusable_unary_mul(const struct ggml_tensor * act, const struct ggml_tensor * mul);
void forward_unary_mul(const compute_params * params, struct ggml_tensor * mul);
void forward_soft_max(const compute_params * params, struct ggml_tensor * dst);
bool supports_soft_max(const struct ggml_tensor * dst);
void forward_rope(const compute_params * params, struct ggml_tensor * dst);
bool supports_rope(const struct ggml_tensor * dst);
void forward_get_rows(const compute_params * params, struct ggml_tensor * dst);
void forward_set_rows(const compute_params * params, struct ggml_tensor * dst);
// A set_rows node that can write its source in parts of rows: from a contiguous f32 source into an f32 or
// f16 table, each value converted on its own.
bool set_rows_in_parts(const struct ggml_tensor * dst);
// Values [first, last) of its source, in element order, written as the node writes them.
void set_rows_span(const struct ggml_tensor * dst, int64_t first, int64_t last);
bool supports_rows(const struct ggml_tensor * dst);
void forward_concat(const compute_params * params, struct ggml_tensor * dst);
void forward_repeat(const compute_params * params, struct ggml_tensor * dst);
bool supports_layout(const struct ggml_tensor * dst);
void forward_im2col(const compute_params * params, struct ggml_tensor * dst);
void forward_conv_2d_dw(const compute_params * params, struct ggml_tensor * dst);
bool supports_conv(const struct ggml_tensor * dst);
void forward_flash_attn(const compute_params * params, struct ggml_tensor * dst);
bool supports_flash_attn(const struct ggml_tensor * dst);
size_t work_size_flash_attn(const struct ggml_tensor * dst, int n_threads);
void prepare_flash_attn(const compute_params * params, struct ggml_tensor * dst);
void forward_max_pool_1d(const compute_params * params, struct ggml_tensor * dst);
void forward_lstm_seq(const compute_params * params, struct ggml_tensor * dst);
bool supports_sequence(const struct ggml_tensor * dst);
size_t work_size_lstm_seq(const struct ggml_tensor * dst, int n_threads);
// Multiply-adds of the recurrence, for its task count.
int64_t lstm_seq_work(const struct ggml_tensor * dst);

} // namespace ggml_cpu
