// Op builders: each checks its operands and returns NULL for an invalid combination.
#include "ggml-impl.h"

#include <cstdio>

using namespace ggml_internal;

namespace {

// Indexed by the enum value, so the order must follow enum ggml_op. The assertion below checks the
// count only and would not notice two swapped names.
const char * const OP_NAMES[] = {
    "NONE",       "DUP",         "ADD",      "MUL",        "MUL_MAT",  "CPY",     "CONT",
    "RESHAPE",    "VIEW",        "PERMUTE",  "TRANSPOSE",  "SUB",      "DIV",     "SCALE",
    "SQR",        "SQRT",        "SIN",      "COS",        "MEAN",     "UNARY",   "NORM",
    "RMS_NORM",   "GROUP_NORM",  "SOFT_MAX", "FLASH_ATTN_EXT", "ROPE", "GET_ROWS", "SET_ROWS",
    "CONCAT",     "REPEAT",      "IM2COL",   "CONV_2D_DW", "LOG",      "GLU",      "FLASH_ATTN_REL_POS", "SWOOSH", "ARGMAX_FIRST",
    "MAX_POOL_1D", "LSTM_SEQ",
};
static_assert(sizeof(OP_NAMES) / sizeof(OP_NAMES[0]) == GGML_OP_COUNT, "one name per op");

// Only b may be broadcast, so the result always takes a's shape and the operand order matters even
// for add and mul. With inplace the result is a view of a, and computing it overwrites a's data.
struct ggml_tensor * binary_op(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                               enum ggml_op op, bool inplace) {
    if (!a || !b || !ggml_can_repeat(b, a)) {
        return nullptr;
    }
    struct ggml_tensor * result = inplace ? ggml_view_tensor(ctx, a) : ggml_dup_tensor(ctx, a);
    if (!result) {
        return nullptr;
    }
    result->op = op;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

struct ggml_tensor * cont_impl(struct ggml_context * ctx, struct ggml_tensor * a, int n_dims, const int64_t * ne) {
    if (!a) {
        return nullptr;
    }
    // The requested shape is tested against a before anything is allocated, so a refused call
    // takes no room in the context.
    if (!shape_holds_nelements(a, n_dims, ne)) {
        return nullptr;
    }
    struct ggml_tensor * result = ggml_new_tensor(ctx, a->type, n_dims, ne);
    if (!result) {
        return nullptr;
    }
    ggml_format_name(result, "%s (cont)", a->name);
    result->op = GGML_OP_CONT;
    result->src[0] = a;
    return result;
}

} // namespace

extern "C" {

const char * ggml_op_name(enum ggml_op op) {
    // The range test covers integers cast to the enum that lie outside the table.
    return (op >= 0 && op < GGML_OP_COUNT) ? OP_NAMES[op] : nullptr;
}

const char * ggml_op_desc(const struct ggml_tensor * t) {
    return t ? ggml_op_name(t->op) : nullptr;
}

struct ggml_tensor * ggml_dup(struct ggml_context * ctx, struct ggml_tensor * a) {
    struct ggml_tensor * result = ggml_dup_tensor(ctx, a);
    if (!result) {
        return nullptr;
    }
    result->op = GGML_OP_DUP;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_add(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return binary_op(ctx, a, b, GGML_OP_ADD, false);
}

struct ggml_tensor * ggml_add_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return binary_op(ctx, a, b, GGML_OP_ADD, true);
}

struct ggml_tensor * ggml_mul(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return binary_op(ctx, a, b, GGML_OP_MUL, false);
}

struct ggml_tensor * ggml_mul_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return binary_op(ctx, a, b, GGML_OP_MUL, true);
}

struct ggml_tensor * ggml_sub(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return binary_op(ctx, a, b, GGML_OP_SUB, false);
}

struct ggml_tensor * ggml_div(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return binary_op(ctx, a, b, GGML_OP_DIV, false);
}

// a: [K, M, ...] weights, b: [K, N, ...] activations broadcast over a's batch dims; result [M, N, ...] f32.
struct ggml_tensor * ggml_mul_mat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    // The zero tests on a's batch dims must precede the modulo, which would otherwise divide by
    // zero. b's batch dims must be multiples of a's: a of [64, 32, 1, 1] with b of [64, 10, 4, 1]
    // gives [32, 10, 4, 1]. The result is f32 whatever the operand types.
    if (!a || !b || a->ne[0] != b->ne[0] || a->ne[2] == 0 || a->ne[3] == 0 || b->ne[2] % a->ne[2] != 0 ||
        b->ne[3] % a->ne[3] != 0 || ggml_is_transposed(a)) {
        return nullptr;
    }
    const int64_t ne[4] = {a->ne[1], b->ne[1], b->ne[2], b->ne[3]};
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    if (!result) {
        return nullptr;
    }
    result->op = GGML_OP_MUL_MAT;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// Does nothing for null or for another op, so the result of a failed builder can be passed on
// directly. The value takes the start of the op's parameters.
void ggml_mul_mat_set_prec(struct ggml_tensor * a, enum ggml_prec prec) {
    if (a && a->op == GGML_OP_MUL_MAT) {
        const int32_t value = prec;
        set_op_params(a, &value, sizeof(value));
    }
}

// Shapes and types may differ; only the element counts must agree. The result is a view of b, so
// computing it writes into b's memory, and later ops should use the result to be ordered after the
// copy.
struct ggml_tensor * ggml_cpy(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    if (!a || !b || ggml_nelements(a) != ggml_nelements(b)) {
        return nullptr;
    }
    struct ggml_tensor * result = ggml_view_tensor(ctx, b);
    if (!result) {
        return nullptr;
    }
    // With b named "cache" and a named "cur" the result is "cache (copy of cur)"; with an unnamed
    // b it is "cur (copy)".
    if (b->name[0] != '\0') {
        ggml_format_name(result, "%s (copy of %s)", b->name, a->name);
    } else {
        ggml_format_name(result, "%s (copy)", a->name);
    }
    result->op = GGML_OP_CPY;
    result->src[0] = a;
    // Keeping b as a source makes the graph walk visit the destination before the copy itself.
    result->src[1] = b;
    return result;
}

struct ggml_tensor * ggml_cont(struct ggml_context * ctx, struct ggml_tensor * a) {
    // Tested here as well as in cont_impl, because a->ne is read to build the call.
    if (!a) {
        return nullptr;
    }
    return cont_impl(ctx, a, GGML_MAX_DIMS, a->ne);
}

// Packs a into a new shape with the same number of elements: a [6, 4] tensor can become [8, 3], as
// both hold 24.
struct ggml_tensor * ggml_cont_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = {ne0, ne1};
    return cont_impl(ctx, a, 2, ne);
}

struct ggml_tensor * ggml_cont_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                  int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = {ne0, ne1, ne2, ne3};
    return cont_impl(ctx, a, 4, ne);
}

} // extern "C"
