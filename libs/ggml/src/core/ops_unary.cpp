// Builders of the element-wise and per-row ops on one tensor.
#include "ggml-ext.h"
#include "ggml-impl.h"

#include <cmath>

using namespace ggml_internal;

namespace {

// Same type and shape as a, contiguous.
struct ggml_tensor * elementwise(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op op) {
    if (!a) {
        return nullptr;
    }
    // The type follows a, so an F16 input gives an F16 result. Strides do not follow: a permuted
    // input still gets a packed result.
    struct ggml_tensor * result = ggml_dup_tensor(ctx, a);
    if (!result) {
        return nullptr;
    }
    result->op = op;
    result->src[0] = a;
    return result;
}

// The entry for ops that take F32 alone. The null test has to come first because the type is read
// from a.
struct ggml_tensor * elementwise_f32(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op op) {
    return (a && a->type == GGML_TYPE_F32) ? elementwise(ctx, a, op) : nullptr;
}

// Asks only that elements within a row are adjacent; rows and higher dims may have any stride.
bool f32_rows(const struct ggml_tensor * t) {
    return t && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float);
}

// act(x) * g, x and g the halves of a's rows; params: the function, swapped.
struct ggml_tensor * glu_node(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_glu_op op, bool swapped) {
    // Functions other than these two are refused before a record is taken from the context. An odd
    // row length can't be split into halves.
    if ((op != GGML_GLU_OP_SWIGLU && op != GGML_GLU_OP_SIGMOID) || !f32_rows(a) || a->ne[0] % 2 != 0) {
        return nullptr;
    }
    // The two halves merge into one, so rows of 512 become rows of 256.
    struct ggml_tensor * result = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a->ne[0] / 2, a->ne[1], a->ne[2], a->ne[3]);
    if (!result) {
        return nullptr;
    }
    result->op = GGML_OP_GLU;
    result->src[0] = a;
    // Slot 0 must stay the function, since ggml_get_glu_op reads it back from there.
    const int32_t params[2] = {op, swapped ? 1 : 0};
    set_op_params(result, params, sizeof(params));
    return result;
}

} // namespace

extern "C" {

struct ggml_tensor * ggml_scale(struct ggml_context * ctx, struct ggml_tensor * a, float s) {
    // The helper may return NULL, so the parameters are written only to a node that exists.
    struct ggml_tensor * result = elementwise_f32(ctx, a, GGML_OP_SCALE);
    if (result) {
        const float params[2] = {s, 0.0f}; // factor and bias, as ggml stores them
        set_op_params(result, params, sizeof(params));
    }
    return result;
}

// This op and the four after it take no parameters: the op code says everything, and op_params
// keep the zeros they were created with.
struct ggml_tensor * ggml_sqr(struct ggml_context * ctx, struct ggml_tensor * a) {
    return elementwise_f32(ctx, a, GGML_OP_SQR);
}

struct ggml_tensor * ggml_sqrt(struct ggml_context * ctx, struct ggml_tensor * a) {
    return elementwise_f32(ctx, a, GGML_OP_SQRT);
}

struct ggml_tensor * ggml_log(struct ggml_context * ctx, struct ggml_tensor * a) {
    return elementwise_f32(ctx, a, GGML_OP_LOG);
}

struct ggml_tensor * ggml_sin(struct ggml_context * ctx, struct ggml_tensor * a) {
    return elementwise_f32(ctx, a, GGML_OP_SIN);
}

struct ggml_tensor * ggml_cos(struct ggml_context * ctx, struct ggml_tensor * a) {
    return elementwise_f32(ctx, a, GGML_OP_COS);
}

struct ggml_tensor * ggml_mean(struct ggml_context * ctx, struct ggml_tensor * a) {
    if (!a || a->type != GGML_TYPE_F32) {
        return nullptr;
    }
    // Averages along dim 0 and keeps it with size 1, so {80, 100} becomes {1, 100} and can still
    // be broadcast against the input.
    struct ggml_tensor * result = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, a->ne[1], a->ne[2], a->ne[3]);
    if (!result) {
        return nullptr;
    }
    result->op = GGML_OP_MEAN;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_unary(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op) {
    // Doubles as the list of supported functions: a new one must be added here or it ends in the
    // default branch as NULL. The two GELU forms also take F16 input; the others require F32.
    switch (op) {
    case GGML_UNARY_OP_TANH:
    case GGML_UNARY_OP_RELU:
    case GGML_UNARY_OP_SIGMOID:
    case GGML_UNARY_OP_SILU:
        if (!a || a->type != GGML_TYPE_F32) {
            return nullptr;
        }
        break;
    case GGML_UNARY_OP_GELU:
    case GGML_UNARY_OP_GELU_ERF:
        if (!a || (a->type != GGML_TYPE_F32 && a->type != GGML_TYPE_F16)) {
            return nullptr;
        }
        break;
    default:
        return nullptr;
    }
    struct ggml_tensor * result = elementwise(ctx, a, GGML_OP_UNARY);
    if (result) {
        // The int32_t copy gives the value the width of one parameter slot whatever the size of
        // the enum. ggml_get_unary_op reads it back from slot 0.
        const int32_t value = op;
        set_op_params(result, &value, sizeof(value));
    }
    return result;
}

// GGML_UNARY_OP_COUNT means "not a unary node" and is returned for a null tensor as well. The op
// must be tested first, because in other nodes slot 0 has another meaning, such as the factor of
// ggml_scale.
enum ggml_unary_op ggml_get_unary_op(const struct ggml_tensor * tensor) {
    return (enum ggml_unary_op)(tensor && tensor->op == GGML_OP_UNARY ? get_op_params_i32(tensor, 0)
                                                                      : GGML_UNARY_OP_COUNT);
}

// This and the shorthands below inherit the type checks and the NULL results of ggml_unary.
struct ggml_tensor * ggml_tanh(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_TANH);
}

struct ggml_tensor * ggml_relu(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_RELU);
}

struct ggml_tensor * ggml_sigmoid(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_SIGMOID);
}

struct ggml_tensor * ggml_gelu(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_GELU);
}

struct ggml_tensor * ggml_gelu_erf(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_GELU_ERF);
}

struct ggml_tensor * ggml_silu(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_SILU);
}

struct ggml_tensor * ggml_glu(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_glu_op op, bool swapped) {
    return glu_node(ctx, a, op, swapped);
}

// Same convention as ggml_get_unary_op: anything but a GLU node yields GGML_GLU_OP_COUNT.
enum ggml_glu_op ggml_get_glu_op(const struct ggml_tensor * tensor) {
    return (enum ggml_glu_op)(tensor && tensor->op == GGML_OP_GLU ? get_op_params_i32(tensor, 0) : GGML_GLU_OP_COUNT);
}

struct ggml_tensor * ggml_swoosh(struct ggml_context * ctx, struct ggml_tensor * a, float offset, float bias,
                                 float slope) {
    struct ggml_tensor * result = elementwise_f32(ctx, a, GGML_OP_SWOOSH);
    if (result) {
        // The order offset, bias, slope is the contract with whatever computes the op, as the
        // slots carry no names.
        const float params[3] = {offset, bias, slope};
        set_op_params(result, params, sizeof(params));
    }
    return result;
}

// Yields one I32 index per row, so {5000, 120} gives 120 indices. Higher dims must be 1 because
// the result is one-dimensional.
struct ggml_tensor * ggml_argmax_first(struct ggml_context * ctx, struct ggml_tensor * a) {
    if (!a || a->type != GGML_TYPE_F32 || !ggml_is_matrix(a)) {
        return nullptr;
    }
    struct ggml_tensor * result = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, a->ne[1]);
    if (!result) {
        return nullptr;
    }
    result->op = GGML_OP_ARGMAX_FIRST;
    result->src[0] = a;
    return result;
}

} // extern "C"
