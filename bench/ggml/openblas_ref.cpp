/*
 * Each call sets OpenBLAS's process-wide thread count, then runs one f32 product that overwrites
 * the caller's buffer.
 */
#include "openblas_ref.h"

#include <cblas.h>

namespace bench {

void openblas_sgemm(const float * x, const float * w, float * out, int64_t N, int64_t K, int64_t M, int threads) {
    openblas_set_num_threads(threads);
    // w stays stored as [M x K], so its leading dimension is K; beta 0 means out needs no initial
    // values.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (blasint)N, (blasint)M, (blasint)K, 1.0f, x, (blasint)K, w,
                (blasint)K, 0.0f, out, (blasint)M);
}

void openblas_sgemv(const float * x, const float * w, float * out, int64_t K, int64_t M, int threads) {
    openblas_set_num_threads(threads);
    // No transpose here: each of w's M rows is dotted with x.
    cblas_sgemv(CblasRowMajor, CblasNoTrans, (blasint)M, (blasint)K, 1.0f, w, (blasint)K, x, 1, 0.0f, out, 1);
}

} // namespace bench
