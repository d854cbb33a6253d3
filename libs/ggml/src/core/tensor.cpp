// Tensor records: creation, names, flags and shape queries.
#include "ggml-impl.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

using namespace ggml_internal;

namespace ggml_internal {

// The tensor constructors and the views end up here. All checks run before anything is taken from
// the arena, so a refused shape costs no memory. With view_src set, the record borrows that
// tensor's memory at view_offs, counted in bytes; otherwise it may get data of its own.
struct ggml_tensor * new_tensor_impl(struct ggml_context * ctx, enum ggml_type type, int n_dims, const int64_t * ne,
                                     struct ggml_tensor * view_src, size_t view_offs) {
    if (!ctx || !ne || n_dims < 1 || n_dims > GGML_MAX_DIMS || !type_is_valid(type)) {
        return nullptr;
    }
    const int64_t blck = ggml_blck_size(type);
    for (int i = 0; i < n_dims; ++i) {
        if (ne[i] < 0) {
            return nullptr;
        }
    }
    // Block types store whole blocks only: with 32 elements per block, a row of 64 is accepted and
    // one of 40 is not.
    if (ne[0] % blck != 0) {
        return nullptr;
    }
    // Views of views are flattened, so view_src names the tensor that owns the memory. A view at
    // byte 64 of a view at byte 128 becomes a view at 192 of the root. One step is enough because
    // the inner view was flattened when it was made.
    if (view_src && view_src->view_src) {
        view_offs += view_src->view_offs;
        view_src = view_src->view_src;
    }

    // Row size, then the whole tensor; every step checked.
    size_t data_size = 0;
    if (!checked_mul(ggml_type_size(type), (size_t)(ne[0] / blck), &data_size)) {
        return nullptr;
    }
    // nelem is computed just for its overflow check. A shape that passes has an element count that
    // fits int64_t, which ggml_nelements relies on when it multiplies unchecked.
    int64_t nelem = ne[0];
    for (int i = 1; i < n_dims; ++i) {
        if (!checked_mul(data_size, (size_t)ne[i], &data_size) || __builtin_mul_overflow(nelem, ne[i], &nelem)) {
            return nullptr;
        }
    }
    if (view_src) {
        size_t view_end = 0;
        // This bounds the packed size only. Callers that widen the strides afterwards must check
        // the real reach again.
        if (!checked_add(view_offs, data_size, &view_end) || view_end > ggml_nbytes(view_src)) {
            return nullptr;
        }
    }

    // Views and contexts with no_alloc take room for the record alone; data pointers are then
    // borrowed or left null.
    const size_t obj_alloc_size = (!view_src && !ctx->no_alloc) ? data_size : 0;
    size_t obj_size = 0;
    if (!checked_add(GGML_TENSOR_SIZE, obj_alloc_size, &obj_size)) {
        return nullptr;
    }
    struct ggml_object * obj = new_object(ctx, GGML_OBJECT_TYPE_TENSOR, obj_size);
    if (!obj) {
        return nullptr;
    }
    auto * result = (struct ggml_tensor *)((char *)ctx->mem_buffer + obj->offs);
    // Builders count on this clearing: sources they don't set stay null, and flags, name and
    // op_params start at zero.
    std::memset(result, 0, sizeof(*result));
    void * data = nullptr;
    if (view_src) {
        // A source without memory gives a view without memory. Adding the offset to null would
        // produce a pointer that looks valid.
        data = view_src->data ? (char *)view_src->data + view_offs : nullptr;
    } else if (obj_alloc_size > 0) {
        // Owned data directly follows the record inside the same arena object.
        data = (void *)(result + 1);
    }
    result->type = type;
    result->buffer = view_src ? view_src->buffer : nullptr;
    result->op = GGML_OP_NONE;
    result->view_src = view_src;
    result->view_offs = view_offs;
    result->data = data;
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        // Unused dims become 1, not 0, so products over all four dims remain correct.
        result->ne[i] = i < n_dims ? ne[i] : 1;
    }
    // Strides are in bytes. F32 with {4, 3, 2} gets nb = {4, 16, 48, 96}. For block types nb[0] is
    // the size of a block: 64 elements in blocks of 32 elements and 34 bytes give nb[0] = 34 and
    // nb[1] = 68.
    result->nb[0] = ggml_type_size(type);
    result->nb[1] = result->nb[0] * (size_t)(result->ne[0] / blck);
    for (int i = 2; i < GGML_MAX_DIMS; ++i) {
        result->nb[i] = result->nb[i - 1] * (size_t)result->ne[i - 1];
    }
    return result;
}

// Writes from slot 0 and leaves bytes past size alone, so a second call overlays the first. A size
// above GGML_MAX_OP_PARAMS copies nothing.
void set_op_params(struct ggml_tensor * tensor, const void * params, size_t size) {
    if (size <= GGML_MAX_OP_PARAMS) {
        std::memcpy(tensor->op_params, params, size);
    }
}

// Neither the tensor nor the index is checked; callers pass a valid node and a slot within
// op_params.
int32_t get_op_params_i32(const struct ggml_tensor * tensor, int i) {
    return tensor->op_params[i];
}

} // namespace ggml_internal

extern "C" {

struct ggml_tensor * ggml_new_tensor(struct ggml_context * ctx, enum ggml_type type, int n_dims, const int64_t * ne) {
    return new_tensor_impl(ctx, type, n_dims, ne, nullptr, 0);
}

struct ggml_tensor * ggml_new_tensor_1d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0) {
    return ggml_new_tensor(ctx, type, 1, &ne0);
}

struct ggml_tensor * ggml_new_tensor_2d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return ggml_new_tensor(ctx, type, 2, ne);
}

struct ggml_tensor * ggml_new_tensor_3d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1,
                                        int64_t ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return ggml_new_tensor(ctx, type, 3, ne);
}

struct ggml_tensor * ggml_new_tensor_4d(struct ggml_context * ctx, enum ggml_type type, int64_t ne0, int64_t ne1,
                                        int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return ggml_new_tensor(ctx, type, 4, ne);
}

// Copies type and shape but neither data nor strides, so the duplicate of a permuted tensor is
// packed. All dims are passed, including trailing ones of size 1.
struct ggml_tensor * ggml_dup_tensor(struct ggml_context * ctx, const struct ggml_tensor * src) {
    if (!src) {
        return nullptr;
    }
    return ggml_new_tensor(ctx, src->type, GGML_MAX_DIMS, src->ne);
}

struct ggml_tensor * ggml_view_tensor(struct ggml_context * ctx, struct ggml_tensor * src) {
    if (!src) {
        return nullptr;
    }
    struct ggml_tensor * result = new_tensor_impl(ctx, src->type, GGML_MAX_DIMS, src->ne, src, 0);
    if (!result) {
        return nullptr;
    }
    ggml_format_name(result, "%s (view)", src->name);
    // The new record has packed strides. Taking over those of the source keeps a permuted or
    // strided tensor readable through the view. The op stays GGML_OP_NONE until the caller sets
    // it.
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        result->nb[i] = src->nb[i];
    }
    return result;
}

const char * ggml_get_name(const struct ggml_tensor * tensor) {
    return tensor ? tensor->name : nullptr;
}

struct ggml_tensor * ggml_set_name(struct ggml_tensor * tensor, const char * name) {
    if (!tensor) {
        return nullptr;
    }
    if (!name) {
        tensor->name[0] = '\0';
        return tensor;
    }
    size_t i = 0;
    // Names that are too long are cut, with the last byte kept for the terminator.
    for (; i < sizeof(tensor->name) - 1 && name[i] != '\0'; ++i) {
        tensor->name[i] = name[i];
    }
    tensor->name[i] = '\0';
    return tensor;
}

struct ggml_tensor * ggml_format_name(struct ggml_tensor * tensor, const char * fmt, ...) {
    if (!tensor || !fmt) {
        return tensor;
    }
    // Formatting goes through a local buffer because an argument may be the tensor's own name, and
    // vsnprintf must not read from the memory it writes. Long results are truncated.
    char buf[GGML_MAX_NAME];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    std::memcpy(tensor->name, buf, sizeof(buf));
    return tensor;
}

void ggml_set_input(struct ggml_tensor * tensor) {
    if (tensor) {
        tensor->flags |= GGML_TENSOR_FLAG_INPUT;
    }
}

void ggml_set_output(struct ggml_tensor * tensor) {
    if (tensor) {
        tensor->flags |= GGML_TENSOR_FLAG_OUTPUT;
    }
}

void * ggml_get_data(const struct ggml_tensor * tensor) {
    return tensor ? tensor->data : nullptr;
}

float * ggml_get_data_f32(const struct ggml_tensor * tensor) {
    return (tensor && tensor->type == GGML_TYPE_F32) ? (float *)tensor->data : nullptr;
}

int64_t ggml_nelements(const struct ggml_tensor * t) {
    return t ? t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3] : 0;
}

int64_t ggml_nrows(const struct ggml_tensor * t) {
    return t ? t->ne[1] * t->ne[2] * t->ne[3] : 0;
}

// Measures the span from the first byte to the end of the last element using the strides, not the
// element count. F32 with {4, 3} takes 4 + 3 * 4 + 2 * 16 = 48 bytes when packed, and 4 + 12 + 2 *
// 32 = 80 with a row stride of 32. The bounds checks on views depend on this.
size_t ggml_nbytes(const struct ggml_tensor * t) {
    if (!t) {
        return 0;
    }
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        // Without this exit a dim of 0 would make ne - 1 wrap to a huge size_t.
        if (t->ne[i] <= 0) {
            return 0;
        }
    }
    const int64_t blck = ggml_blck_size(t->type);
    if (blck <= 0) {
        return 0;
    }
    size_t nbytes;
    if (blck == 1) {
        nbytes = ggml_type_size(t->type);
        for (int i = 0; i < GGML_MAX_DIMS; ++i) {
            nbytes += (size_t)(t->ne[i] - 1) * t->nb[i];
        }
    } else {
        // nb[0] steps over blocks, so the first row is counted in blocks. Two rows of 64 elements
        // in 34-byte blocks of 32 give 2 * 34 + 1 * 68 = 136.
        nbytes = (size_t)(t->ne[0] / blck) * t->nb[0];
        for (int i = 1; i < GGML_MAX_DIMS; ++i) {
            nbytes += (size_t)(t->ne[i] - 1) * t->nb[i];
        }
    }
    return nbytes;
}

size_t ggml_nbytes_pad(const struct ggml_tensor * t) {
    return GGML_PAD(ggml_nbytes(t), GGML_MEM_ALIGN);
}

size_t ggml_element_size(const struct ggml_tensor * t) {
    return t ? ggml_type_size(t->type) : 0;
}

int ggml_n_dims(const struct ggml_tensor * t) {
    if (!t) {
        return 0;
    }
    // Trailing dims of size 1 are not counted but inner ones are: {1, 1, 5, 1} has 3 dims. A
    // scalar has 1.
    for (int i = GGML_MAX_DIMS - 1; i >= 1; --i) {
        if (t->ne[i] > 1) {
            return i + 1;
        }
    }
    return 1;
}

bool ggml_is_transposed(const struct ggml_tensor * t) {
    return t && t->nb[0] > t->nb[1];
}

// Looks only at whether strides decrease somewhere. Equal strides, as dims of size 1 can produce,
// do not count as permuted.
bool ggml_is_permuted(const struct ggml_tensor * t) {
    return t && (t->nb[0] > t->nb[1] || t->nb[1] > t->nb[2] || t->nb[2] > t->nb[3]);
}

// A null tensor counts as empty, while the shape predicates below answer false for it.
bool ggml_is_empty(const struct ggml_tensor * t) {
    if (!t) {
        return true;
    }
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (t->ne[i] == 0) {
            return true;
        }
    }
    return false;
}

bool ggml_is_scalar(const struct ggml_tensor * t) {
    return t && t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

bool ggml_is_vector(const struct ggml_tensor * t) {
    return t && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

// Vectors and scalars pass too, since only the outer two dims are tested.
bool ggml_is_matrix(const struct ggml_tensor * t) {
    return t && t->ne[2] == 1 && t->ne[3] == 1;
}

bool ggml_is_3d(const struct ggml_tensor * t) {
    return t && t->ne[3] == 1;
}

// Contiguous in the first n+1 dimensions and packed above the first n dims (dims of size 1 ignored).
static bool is_contiguous_n(const struct ggml_tensor * t, int n) {
    if (!t) {
        return false;
    }
    size_t next_nb = ggml_type_size(t->type);
    // A row of a single block never steps by nb[0], so its stride doesn't matter.
    if (t->ne[0] != ggml_blck_size(t->type) && t->nb[0] != next_nb) {
        return false;
    }
    next_nb *= (size_t)(t->ne[0] / ggml_blck_size(t->type));
    for (int i = 1; i < GGML_MAX_DIMS; i++) {
        if (t->ne[i] != 1) {
            // Dims up to n may have gaps, and the expected stride restarts from their actual one.
            // F32 with ne = {4, 3, 2} and nb = {4, 32, 96} fails for n = 0, as 32 is not 16, but
            // passes for n = 1 because 3 * 32 = 96.
            if (i > n) {
                if (t->nb[i] != next_nb) {
                    return false;
                }
                next_nb *= (size_t)t->ne[i];
            } else {
                next_nb = (size_t)t->ne[i] * t->nb[i];
            }
        }
    }
    return true;
}

bool ggml_is_contiguous(const struct ggml_tensor * t) {
    return is_contiguous_n(t, 0);
}

bool ggml_is_contiguous_0(const struct ggml_tensor * t) {
    return is_contiguous_n(t, 0);
}

bool ggml_is_contiguous_1(const struct ggml_tensor * t) {
    return is_contiguous_n(t, 1);
}

bool ggml_is_contiguous_2(const struct ggml_tensor * t) {
    return is_contiguous_n(t, 2);
}

// Weaker than ggml_is_contiguous: elements inside a row are adjacent, but rows may lie anywhere.
bool ggml_is_contiguous_rows(const struct ggml_tensor * t) {
    return t && (t->ne[0] == ggml_blck_size(t->type) || t->nb[0] == ggml_type_size(t->type));
}

bool ggml_are_same_shape(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return t0 && t1 && t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] &&
           t0->ne[3] == t1->ne[3];
}

bool ggml_are_same_stride(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    return t0 && t1 && t0->nb[0] == t1->nb[0] && t0->nb[1] == t1->nb[1] && t0->nb[2] == t1->nb[2] &&
           t0->nb[3] == t1->nb[3];
}

// Tells whether whole copies of t0 can fill t1: {1, 3} fits {4, 6} but not {4, 5}. The empty case
// is settled first because the loop divides by t0's dims.
bool ggml_can_repeat(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    if (!t0 || !t1) {
        return false;
    }
    if (ggml_is_empty(t0)) {
        return ggml_is_empty(t1);
    }
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (t1->ne[i] % t0->ne[i] != 0) {
            return false;
        }
    }
    return true;
}

} // extern "C"
