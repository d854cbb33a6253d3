// concat and repeat of plain element types, element by element through the strides.
#include "../cpu-impl.h"
#include "tensor_rows.h"

#include <cstring>

namespace ggml_cpu {

bool supports_layout(const struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    // A block size of one makes ggml_type_size the size of a single element, which the copies in
    // both forward functions rely on; block-quantised types are refused here.
    if (!a || a->type != dst->type || ggml_blck_size(a->type) != 1) {
        return false;
    }
    if (dst->op == GGML_OP_CONCAT) {
        const struct ggml_tensor * b = dst->src[1];
        return b && b->type == a->type;
    }
    // Repeat needs each extent of dst to be a multiple of the source's, so the modulo indexing in
    // forward_repeat ends on a whole copy.
    return ggml_can_repeat(a, dst);
}

void forward_concat(const compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const int dim = dst->op_params[0];
    const size_t es = ggml_type_size(dst->type);
    int64_t r0, r1;
    split_rows(ggml_nrows(dst), params->ith, params->nth, &r0, &r1);
    // Joined along an outer axis, every row comes whole from one source: packed rows copy at once.
    const bool whole_rows = dim > 0 && a->nb[0] == es && b->nb[0] == es && dst->nb[0] == es;
    for (int64_t r = r0; r < r1; ++r) {
        // Unflattens the row number over the three outer axes: with ne[1] = 3 and ne[2] = 2, row
        // 10 gives i1 = 1, i2 = 1, i3 = 1.
        int64_t i[4] = {0, r % dst->ne[1], (r / dst->ne[1]) % dst->ne[2], r / (dst->ne[1] * dst->ne[2])};
        char * y = row_at(dst, i[1], i[2], i[3]);
        if (whole_rows) {
            const bool from_a = i[dim] < a->ne[dim];
            int64_t j[4] = {0, i[1], i[2], i[3]};
            // Past a's extent the index restarts in b: with a->ne[dim] = 3, position 5 reads b at
            // 2.
            j[dim] -= from_a ? 0 : a->ne[dim];
            std::memcpy(y, row_at(from_a ? a : b, j[1], j[2], j[3]), dst->ne[0] * es);
            continue;
        }
        for (i[0] = 0; i[0] < dst->ne[0]; ++i[0]) {
            // Chosen per element, since with dim 0 the source changes within a row.
            const bool from_a = i[dim] < a->ne[dim];
            const struct ggml_tensor * s = from_a ? a : b;
            int64_t j[4] = {i[0], i[1], i[2], i[3]};
            j[dim] -= from_a ? 0 : a->ne[dim];
            const char * x = (const char *)s->data + j[0] * s->nb[0] + j[1] * s->nb[1] + j[2] * s->nb[2] +
                             j[3] * s->nb[3];
            std::memcpy(y + i[0] * (int64_t)dst->nb[0], x, es);
        }
    }
}

void forward_repeat(const compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const size_t es = ggml_type_size(dst->type);
    int64_t r0, r1;
    split_rows(ggml_nrows(dst), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t i1 = r % dst->ne[1], i2 = (r / dst->ne[1]) % dst->ne[2], i3 = r / (dst->ne[1] * dst->ne[2]);
        const char * x = row_at(a, i1 % a->ne[1], i2 % a->ne[2], i3 % a->ne[3]);
        char * y = row_at(dst, i1, i2, i3);
        for (int64_t i0 = 0; i0 < dst->ne[0]; ++i0) {
            // The source index wraps along the row: a width of 2 under a dst width of 6 reads 0,
            // 1, 0, 1, 0, 1.
            std::memcpy(y + i0 * (int64_t)dst->nb[0], x + (i0 % a->ne[0]) * (int64_t)a->nb[0], es);
        }
    }
}

} // namespace ggml_cpu
