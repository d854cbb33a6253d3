// Row addressing shared by the op kernels: row r of a tensor counts over dims 1..3.
#pragma once

#include "ggml.h"

#include <cstdint>

namespace ggml_cpu {

inline char * row_at(const struct ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (char *)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

inline char * row_of(const struct ggml_tensor * t, int64_t r) {
    const int64_t i1 = r % t->ne[1];
    const int64_t i2 = (r / t->ne[1]) % t->ne[2];
    const int64_t i3 = r / (t->ne[1] * t->ne[2]);
    return row_at(t, i1, i2, i3);
}

} // namespace ggml_cpu
