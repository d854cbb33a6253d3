// get_rows: gather rows of any convertible type into f32. set_rows: scatter f32 rows into an f32, f16
// or q8_0 tensor, quantising on write. An index outside the table gives a zero row (get) or no write (set).
#include "../cpu-impl.h"
#include "../simd/kernels.h"
#include "tensor_rows.h"

#include <cstring>
#include <vector>

namespace ggml_cpu {

bool supports_rows(const struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * idx = dst->src[1];
    if (!a || !idx || idx->type != GGML_TYPE_I32) {
        return false;
    }
    if (dst->op == GGML_OP_GET_ROWS) {
        const ggml_type_traits * tr = ggml_get_type_traits(a->type);
        return dst->type == GGML_TYPE_F32 && tr && tr->to_float && ggml_is_contiguous_rows(a) &&
               dst->nb[0] == sizeof(float) && dst->ne[0] == a->ne[0];
    }
    return a->type == GGML_TYPE_F32 && ggml_is_contiguous_rows(dst) && a->nb[0] == sizeof(float) &&
           (dst->type == GGML_TYPE_F32 || dst->type == GGML_TYPE_F16 || dst->type == GGML_TYPE_Q8_0);
}

void forward_get_rows(const compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * idx = dst->src[1];
    const ggml_type_traits * tr = ggml_get_type_traits(a->type);
    const KernelTable & k = kernels();
    int64_t r0, r1;
    split_rows(ggml_nrows(dst), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t i10 = r % idx->ne[0], i11 = (r / idx->ne[0]) % idx->ne[1], i12 = r / (idx->ne[0] * idx->ne[1]);
        const int32_t row = *(const int32_t *)(row_at(idx, i11, i12, 0) + i10 * (int64_t)idx->nb[0]);
        auto * y = (float *)row_at(dst, i10, i11, i12);
        if (row < 0 || row >= a->ne[1]) {
            std::memset(y, 0, (size_t)a->ne[0] * sizeof(float));
            continue;
        }
        const char * x = row_at(a, row, i11, i12);
        if (a->type == GGML_TYPE_F16) {
            k.fp16_to_fp32((const ggml_fp16_t *)x, y, a->ne[0]);
        } else {
            tr->to_float(x, y, a->ne[0]);
        }
    }
}

namespace {

// Values [i0, i0 + n) of source row r to where dst puts them (all of a row for a quantised dst).
void set_row_part(const struct ggml_tensor * dst, int64_t r, int64_t i0, int64_t n) {
    const struct ggml_tensor * b = dst->src[0];
    const struct ggml_tensor * idx = dst->src[1];
    const int64_t i1 = r % b->ne[1], i2 = (r / b->ne[1]) % b->ne[2], i3 = r / (b->ne[1] * b->ne[2]);
    const int32_t row = *(const int32_t *)(row_at(idx, i2 % idx->ne[1], i3 % idx->ne[2], 0) + i1 * (int64_t)idx->nb[0]);
    if (row < 0 || row >= dst->ne[1]) {
        return;
    }
    const auto * x = (const float *)row_at(b, i1, i2, i3) + i0;
    char * y = row_at(dst, row, i2, i3);
    if (dst->type == GGML_TYPE_F32) {
        std::memcpy((float *)y + i0, x, (size_t)n * sizeof(float));
    } else if (dst->type == GGML_TYPE_F16) {
        // The kernel set's conversion, to nearest even as the reference one: a decode step's cache writes
        // took microseconds each through the scalar one, on the path between two waits.
        kernels().fp32_to_fp16(x, (ggml_fp16_t *)y + i0, n);
    } else {
        ggml_get_type_traits(dst->type)->from_float_ref(x, y, n);
    }
}

} // namespace

void forward_set_rows(const compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * b = dst->src[0];
    int64_t r0, r1;
    split_rows(ggml_nrows(b), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        set_row_part(dst, r, 0, b->ne[0]);
    }
}

bool set_rows_in_parts(const struct ggml_tensor * dst) {
    const struct ggml_tensor * b = dst->src[0];
    return dst->op == GGML_OP_SET_ROWS && (dst->type == GGML_TYPE_F32 || dst->type == GGML_TYPE_F16) &&
           b->type == GGML_TYPE_F32 && ggml_is_contiguous(b);
}

void set_rows_span(const struct ggml_tensor * dst, int64_t first, int64_t last) {
    const int64_t n0 = dst->src[0]->ne[0];
    while (first < last) {
        const int64_t r = first / n0, i0 = first % n0;
        const int64_t n = last - first < n0 - i0 ? last - first : n0 - i0;
        set_row_part(dst, r, i0, n);
        first += n;
    }
}

} // namespace ggml_cpu
