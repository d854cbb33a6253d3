// Matrix product of f32 operands: dst[i1, i0] = dot(src0 row i0, src1 row i1), src0 broadcast over
// src1's batch dims. Blocked over both row sets so each src0 block is reused from cache.
#include "../cpu-impl.h"

namespace ggml_cpu {

namespace {

constexpr int64_t BLOCK0 = 16; // src0 rows per block
constexpr int64_t BLOCK1 = 16; // src1 rows per block

float dot_f32(const float * x, const float * y, int64_t n) {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int k = 0; k < 8; ++k) {
            acc[k] += x[i + k] * y[i + k];
        }
    }
    float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    for (; i < n; ++i) {
        sum += x[i] * y[i];
    }
    return sum;
}

} // namespace

bool supports_mul_mat(const struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    return a && b && a->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32 &&
           a->nb[0] == sizeof(float) && b->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float) &&
           a->ne[0] == b->ne[0] && dst->ne[0] == a->ne[1] && dst->ne[1] == b->ne[1] && dst->ne[2] == b->ne[2] &&
           dst->ne[3] == b->ne[3] && b->ne[2] % a->ne[2] == 0 && b->ne[3] % a->ne[3] == 0;
}

void forward_mul_mat(const compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const int64_t K = a->ne[0];
    const int64_t M = a->ne[1];
    const int64_t N = b->ne[1];
    const int64_t r2 = b->ne[2] / a->ne[2];
    const int64_t r3 = b->ne[3] / a->ne[3];
    const int64_t blocks0 = (M + BLOCK0 - 1) / BLOCK0;
    const int64_t blocks1 = (N + BLOCK1 - 1) / BLOCK1;
    const int64_t per_matrix = blocks0 * blocks1;
    const int64_t total = per_matrix * b->ne[2] * b->ne[3];
    for (int64_t task = params->ith; task < total; task += params->nth) {
        if (should_stop(params)) {
            return;
        }
        const int64_t mat = task / per_matrix;
        const int64_t blk = task - mat * per_matrix;
        const int64_t i13 = mat / b->ne[2];
        const int64_t i12 = mat - i13 * b->ne[2];
        const int64_t i03 = i13 / r3, i02 = i12 / r2;
        const int64_t i0_begin = (blk % blocks0) * BLOCK0;
        const int64_t i1_begin = (blk / blocks0) * BLOCK1;
        const int64_t i0_end = i0_begin + BLOCK0 < M ? i0_begin + BLOCK0 : M;
        const int64_t i1_end = i1_begin + BLOCK1 < N ? i1_begin + BLOCK1 : N;
        for (int64_t i1 = i1_begin; i1 < i1_end; ++i1) {
            const auto * y = (const float *)((const char *)b->data + i1 * b->nb[1] + i12 * b->nb[2] + i13 * b->nb[3]);
            auto * d = (float *)((char *)dst->data + i1 * dst->nb[1] + i12 * dst->nb[2] + i13 * dst->nb[3]);
            for (int64_t i0 = i0_begin; i0 < i0_end; ++i0) {
                const auto * x =
                    (const float *)((const char *)a->data + i0 * a->nb[1] + i02 * a->nb[2] + i03 * a->nb[3]);
                d[i0] = dot_f32(x, y, K);
            }
        }
    }
}

} // namespace ggml_cpu
