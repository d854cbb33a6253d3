// Views, reshapes, permutations: new tensor records over a source's memory.
#include "ggml-impl.h"

using namespace ggml_internal;

// offset is relative to a. op_params keep it in that form, while view_offs in the record is
// relative to the root, so the two differ when a is itself a view.
static struct ggml_tensor * view_impl(struct ggml_context * ctx, struct ggml_tensor * a, int n_dims, const int64_t * ne,
                                      size_t offset) {
    if (!a) {
        return nullptr;
    }
    struct ggml_tensor * result = new_tensor_impl(ctx, a->type, n_dims, ne, a, offset);
    if (!result) {
        return nullptr;
    }
    ggml_format_name(result, "%s (view)", a->name);
    set_op_params(result, &offset, sizeof(offset));
    result->op = GGML_OP_VIEW;
    result->src[0] = a;
    return result;
}

// A strided view may reach beyond what its packed shape covers; check its real extent in the root.
static bool view_fits(const struct ggml_tensor * v) {
    size_t end = 0;
    if (ggml_is_empty(v)) {
        return true;
    }
    // view_src is already the root here and ggml_nbytes uses the strides now in the record, so
    // this must run after they are set.
    return checked_add(v->view_offs, ggml_nbytes(v), &end) && end <= ggml_nbytes(v->view_src);
}

// nb lists the strides from dim 1 upwards, n_dims - 1 of them, which is why the 1-D caller can
// pass null. The stride of dim 0 stays the type size.
static struct ggml_tensor * strided_view(struct ggml_context * ctx, struct ggml_tensor * a, int n_dims,
                                         const int64_t * ne, const size_t * nb, size_t offset) {
    struct ggml_tensor * result = view_impl(ctx, a, n_dims, ne, offset);
    if (!result) {
        return nullptr;
    }
    for (int i = 1; i < n_dims; ++i) {
        result->nb[i] = nb[i - 1];
    }
    // The remaining strides still reflect the packed shape and must be rebuilt on the caller's.
    // F32 with {4, 3} and a row stride of 32 ends with nb = {4, 32, 96, 96}.
    for (int i = n_dims; i < GGML_MAX_DIMS; ++i) {
        result->nb[i] = result->nb[i - 1] * (size_t)result->ne[i - 1];
    }
    // Packed, that {4, 3} view needs 48 bytes and passes the first check on a 64-byte root. With
    // its stride of 32 it reaches byte 80 and is refused here.
    if (!view_fits(result)) {
        // The record stays in the arena unused; callers get NULL for an out-of-range view.
        return nullptr;
    }
    return result;
}

bool ggml_internal::shape_holds_nelements(const struct ggml_tensor * a, int n_dims, const int64_t * ne) {
    int64_t n = 1;
    for (int i = 0; i < n_dims; ++i) {
        // Negative dims are refused one by one, since two of them, such as -2 and -3, would
        // multiply to a plausible 6.
        if (ne[i] < 0 || __builtin_mul_overflow(n, ne[i], &n)) {
            return false;
        }
    }
    return n == ggml_nelements(a);
}

static struct ggml_tensor * reshape_impl(struct ggml_context * ctx, struct ggml_tensor * a, int n_dims,
                                         const int64_t * ne) {
    // The reshaped record gets fresh packed strides, which would address the wrong elements if a
    // had gaps or permuted dims.
    if (!a || !ggml_is_contiguous(a)) {
        return nullptr;
    }
    if (!shape_holds_nelements(a, n_dims, ne)) {
        return nullptr;
    }
    // Offset 0 is relative to a; if a is a view, its own offset into the root is added during
    // creation.
    struct ggml_tensor * result = new_tensor_impl(ctx, a->type, n_dims, ne, a, 0);
    if (!result) {
        return nullptr;
    }
    ggml_format_name(result, "%s (reshaped)", a->name);
    result->op = GGML_OP_RESHAPE;
    result->src[0] = a;
    return result;
}

extern "C" {

struct ggml_tensor * ggml_view_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, size_t offset) {
    return strided_view(ctx, a, 1, &ne0, nullptr, offset);
}

struct ggml_tensor * ggml_view_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                  size_t nb1, size_t offset) {
    const int64_t ne[2] = {ne0, ne1};
    const size_t nb[1] = {nb1};
    return strided_view(ctx, a, 2, ne, nb, offset);
}

struct ggml_tensor * ggml_view_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                  int64_t ne2, size_t nb1, size_t nb2, size_t offset) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    const size_t nb[2] = {nb1, nb2};
    return strided_view(ctx, a, 3, ne, nb, offset);
}

struct ggml_tensor * ggml_view_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                  int64_t ne2, int64_t ne3, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    const size_t nb[3] = {nb1, nb2, nb3};
    return strided_view(ctx, a, 4, ne, nb, offset);
}

struct ggml_tensor * ggml_view_windows_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                          int64_t ne2, int64_t ne3, size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    if (ne3 < 1) {
        return nullptr;
    }
    // One window is made as a plain view; the others are its strided repeats, checked by their reach.
    const int64_t ne[4] = {ne0, ne1, ne2, 1};
    const size_t nb[3] = {nb1, nb2, nb3};
    struct ggml_tensor * result = strided_view(ctx, a, 4, ne, nb, offset);
    if (!result) {
        return nullptr;
    }
    result->ne[3] = ne3;
    result->nb[3] = nb3;
    // The first check covered one window, so the extent is tested again once the count and hop are
    // in place.
    return view_fits(result) ? result : nullptr;
}

struct ggml_tensor * ggml_reshape(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    if (!b) {
        return nullptr;
    }
    // b lends its shape only. It isn't recorded as a source, so the graph gains no dependency on
    // it.
    return reshape_impl(ctx, a, GGML_MAX_DIMS, b->ne);
}

struct ggml_tensor * ggml_reshape_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0) {
    return reshape_impl(ctx, a, 1, &ne0);
}

struct ggml_tensor * ggml_reshape_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return reshape_impl(ctx, a, 2, ne);
}

struct ggml_tensor * ggml_reshape_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                     int64_t ne2) {
    const int64_t ne[3] = {ne0, ne1, ne2};
    return reshape_impl(ctx, a, 3, ne);
}

struct ggml_tensor * ggml_reshape_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                     int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return reshape_impl(ctx, a, 4, ne);
}

// Each argument says where a dim of a goes, not where a result dim comes from. Axes 1, 2, 0, 3
// turn {2, 3, 4, 5} into {4, 2, 3, 5}. Data stays in place; only sizes and strides move.
struct ggml_tensor * ggml_permute(struct ggml_context * ctx, struct ggml_tensor * a, int axis0, int axis1, int axis2,
                                  int axis3) {
    const int axes[4] = {axis0, axis1, axis2, axis3};
    bool seen[4] = {false, false, false, false};
    for (int axis : axes) {
        // The range test must precede the lookup in seen. A repeated axis would write one result
        // dim twice and leave another with its old size and stride.
        if (axis < 0 || axis >= GGML_MAX_DIMS || seen[axis]) {
            return nullptr;
        }
        seen[axis] = true;
    }
    // Also catches a null a, which is read without a further test below.
    struct ggml_tensor * result = ggml_view_tensor(ctx, a);
    if (!result) {
        return nullptr;
    }
    ggml_format_name(result, "%s (permuted)", a->name);
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        result->ne[axes[i]] = a->ne[i];
        result->nb[axes[i]] = a->nb[i];
    }
    result->op = GGML_OP_PERMUTE;
    result->src[0] = a;
    set_op_params(result, axes, sizeof(axes));
    return result;
}

struct ggml_tensor * ggml_transpose(struct ggml_context * ctx, struct ggml_tensor * a) {
    struct ggml_tensor * result = ggml_permute(ctx, a, 1, 0, 2, 3);
    if (!result) {
        return nullptr;
    }
    // The name is rebuilt from a, replacing the "(permuted)" one. The source and the axes stored
    // by ggml_permute stay in place under the new op.
    ggml_format_name(result, "%s (transposed)", a->name);
    result->op = GGML_OP_TRANSPOSE;
    return result;
}

} // extern "C"
