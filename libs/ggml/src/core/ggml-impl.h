// Internal layout of contexts and graphs, shared by the core, the allocators and the backends.
#pragma once

#include "ggml.h"

#include <cstddef>
#include <cstdint>

enum ggml_object_type {
    GGML_OBJECT_TYPE_TENSOR = 0,
    GGML_OBJECT_TYPE_GRAPH = 1,
    GGML_OBJECT_TYPE_WORK_BUFFER = 2,
};

// Header of every allocation inside a context arena.
struct ggml_object {
    size_t offs;
    size_t size;
    struct ggml_object * next;
    enum ggml_object_type type;
    char padding[4];
};

inline constexpr size_t GGML_OBJECT_SIZE = sizeof(struct ggml_object);
static_assert(sizeof(struct ggml_object) == 32, "object header is 32 bytes");
static_assert(sizeof(struct ggml_tensor) == 336, "tensor record is 336 bytes");

struct ggml_context {
    size_t mem_size;
    void * mem_buffer;
    bool mem_buffer_owned;
    bool no_alloc;
    int n_objects;
    struct ggml_object * objects_begin;
    struct ggml_object * objects_end;
};

// Open-addressing set of tensor pointers with a used bitset.
struct ggml_hash_set {
    size_t size;
    uint32_t * used;
    struct ggml_tensor ** keys;
};

inline constexpr size_t GGML_HASHSET_FULL = SIZE_MAX;
inline constexpr size_t GGML_HASHSET_ALREADY_EXISTS = SIZE_MAX - 1;

struct ggml_cgraph {
    int size;
    int n_nodes;
    int n_leafs;
    struct ggml_tensor ** nodes;
    struct ggml_tensor ** grads;
    struct ggml_tensor ** grad_accs;
    struct ggml_tensor ** leafs;
    struct ggml_hash_set visited_hash_set;
    bool overflowed;
    bool capture_allowed;
    // Nonzero while the graph is frozen (ggml_graph_freeze): a backend may keep its plan under this key.
    uint64_t plan_key;
};

namespace ggml_internal {

// Smallest tabulated prime >= min_sz (or min_sz | 1 beyond the table).
size_t hash_size(size_t min_sz);
size_t bitset_size(size_t n);

inline size_t hash_of(const struct ggml_tensor * p) {
    return (size_t)(uintptr_t)p >> 4;
}

inline bool bitset_get(const uint32_t * bits, size_t i) {
    return (bits[i >> 5] >> (i & 31)) & 1u;
}

inline void bitset_set(uint32_t * bits, size_t i) {
    bits[i >> 5] |= 1u << (i & 31);
}

size_t hash_find(const struct ggml_hash_set * set, const struct ggml_tensor * key);
size_t hash_insert(struct ggml_hash_set * set, struct ggml_tensor * key);

// Heap-backed hash set for allocators (freed with hash_set_free).
struct ggml_hash_set hash_set_new(size_t size);
void hash_set_free(struct ggml_hash_set * set);
void hash_set_reset(struct ggml_hash_set * set);

bool checked_mul(size_t a, size_t b, size_t * out);
bool checked_add(size_t a, size_t b, size_t * out);

bool type_is_valid(enum ggml_type type);

struct ggml_object * new_object(struct ggml_context * ctx, enum ggml_object_type type, size_t size);

// Tensor construction shared by the op builders; NULL when the arena is full or operands are invalid.
struct ggml_tensor * new_tensor_impl(struct ggml_context * ctx, enum ggml_type type, int n_dims, const int64_t * ne,
                                     struct ggml_tensor * view_src, size_t view_offs);
// True when the n_dims extents `ne`, none negative, multiply without overflow to a's element count.
bool shape_holds_nelements(const struct ggml_tensor * a, int n_dims, const int64_t * ne);
void set_op_params(struct ggml_tensor * tensor, const void * params, size_t size);
int32_t get_op_params_i32(const struct ggml_tensor * tensor, int i);

// A graph over nodes [i0, i1) of another graph, sharing its arrays (no leafs, no hash set).
struct ggml_cgraph graph_view(struct ggml_cgraph * cgraph, int i0, int i1);
// n consecutive plan keys, never handed out before (never 0).
uint64_t next_plan_keys(uint64_t n);

// True for ops that only reinterpret their source's memory.
inline bool op_is_view(enum ggml_op op) {
    return op == GGML_OP_VIEW || op == GGML_OP_RESHAPE || op == GGML_OP_PERMUTE || op == GGML_OP_TRANSPOSE;
}

inline bool op_is_empty(const struct ggml_tensor * t) {
    return t->op == GGML_OP_NONE || op_is_view(t->op);
}

// An f32 [W, H, C, N] tensor whose pixels each hold their channels adjacent (a permuted [C, W, H, N]
// tensor, or a view of one with pixels further apart).
inline bool conv_dw_channels_adjacent(const struct ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 && t->ne[2] > 1 && t->nb[2] == sizeof(float) &&
           t->nb[0] >= (size_t)t->ne[2] * sizeof(float);
}

} // namespace ggml_internal
