// Builders of the normalisations and of softmax.
#include "ggml-impl.h"

using namespace ggml_internal;

namespace {

// Builds a graph node only; no element is read or computed here. The result has a's type and shape
// with its own packed strides, and eps goes to the start of op_params. NULL comes back for a
// missing or non-F32 input and when the context can't supply a record, so the wrappers can pass it
// straight on.
struct ggml_tensor * norm_impl(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op op, float eps) {
    if (!a || a->type != GGML_TYPE_F32) {
        return nullptr;
    }
    struct ggml_tensor * result = ggml_dup_tensor(ctx, a);
    if (!result) {
        return nullptr;
    }
    result->op = op;
    result->src[0] = a;
    set_op_params(result, &eps, sizeof(eps));
    return result;
}

} // namespace

extern "C" {

struct ggml_tensor * ggml_norm(struct ggml_context * ctx, struct ggml_tensor * a, float eps) {
    return norm_impl(ctx, a, GGML_OP_NORM, eps);
}

struct ggml_tensor * ggml_rms_norm(struct ggml_context * ctx, struct ggml_tensor * a, float eps) {
    return norm_impl(ctx, a, GGML_OP_RMS_NORM, eps);
}

struct ggml_tensor * ggml_group_norm(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups, float eps) {
    if (n_groups < 1) {
        return nullptr;
    }
    // norm_impl has already put eps in slot 0. The struct written below replaces it, leaving
    // n_groups in slot 0 and eps in slot 1, so code that handles this op must read eps from a
    // different slot than for the other two norms.
    struct ggml_tensor * result = norm_impl(ctx, a, GGML_OP_GROUP_NORM, eps);
    if (result) {
        const struct {
            int32_t n_groups;
            float eps;
        } params{n_groups, eps};
        set_op_params(result, &params, sizeof(params));
    }
    return result;
}

struct ggml_tensor * ggml_soft_max_ext(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * mask,
                                       float scale, float max_bias) {
    if (!a || a->type != GGML_TYPE_F32) {
        return nullptr;
    }
    if (mask) {
        // Rows must match in length, the mask may have spare rows, and its outer two dims must
        // divide those of a so it can repeat over them. For a of {32, 8, 4, 2}, a mask of {32, 16,
        // 1, 1} passes and one with ne[2] = 3 does not.
        if ((mask->type != GGML_TYPE_F32 && mask->type != GGML_TYPE_F16) || mask->ne[0] != a->ne[0] ||
            mask->ne[1] < a->ne[1] || a->ne[2] % mask->ne[2] != 0 || a->ne[3] % mask->ne[3] != 0 ||
            !ggml_is_contiguous_rows(mask)) {
            return nullptr;
        }
    } else if (max_bias > 0.0f) {
        return nullptr; // ALiBi slopes scale the mask
    }
    struct ggml_tensor * result = ggml_dup_tensor(ctx, a);
    if (!result) {
        return nullptr;
    }
    result->op = GGML_OP_SOFT_MAX;
    result->src[0] = a;
    result->src[1] = mask;
    const float params[2] = {scale, max_bias};
    set_op_params(result, params, sizeof(params));
    return result;
}

struct ggml_tensor * ggml_soft_max(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_soft_max_ext(ctx, a, nullptr, 1.0f, 0.0f);
}

} // extern "C"
