// Q4_0 and Q8_0: 32-element blocks with one f16 scale.
#include "quants.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

void quantize_row_q4_0_ref(const float * x, void * vy, int64_t k) {
    auto * y = (block_q4_0 *)vy;
    const int64_t nb = k / QK4_0;
    for (int64_t i = 0; i < nb; i++) {
        const float * xb = x + i * QK4_0;
        float amax = 0.0f;
        float max = 0.0f;
        for (int j = 0; j < QK4_0; j++) {
            if (amax < std::fabs(xb[j])) {
                amax = std::fabs(xb[j]);
                max = xb[j];
            }
        }
        // The signed extreme maps to -8 so the full 4-bit range is used on that side.
        const float d = max / -8.0f;
        const float id = d != 0.0f ? 1.0f / d : 0.0f;
        y[i].d = ggml_fp32_to_fp16(d);
        for (int j = 0; j < QK4_0 / 2; ++j) {
            const float x0 = xb[j] * id;
            const float x1 = xb[QK4_0 / 2 + j] * id;
            const int xi0 = std::min(15, (int)(int8_t)(x0 + 8.5f));
            const int xi1 = std::min(15, (int)(int8_t)(x1 + 8.5f));
            y[i].qs[j] = (uint8_t)(xi0 | (xi1 << 4));
        }
    }
}

void dequantize_row_q4_0(const void * vx, float * y, int64_t k) {
    const auto * x = (const block_q4_0 *)vx;
    const int64_t nb = k / QK4_0;
    for (int64_t i = 0; i < nb; i++) {
        const float d = ggml_fp16_to_fp32(x[i].d);
        for (int j = 0; j < QK4_0 / 2; ++j) {
            y[i * QK4_0 + j] = (float)((x[i].qs[j] & 0x0F) - 8) * d;
            y[i * QK4_0 + j + QK4_0 / 2] = (float)((x[i].qs[j] >> 4) - 8) * d;
        }
    }
}

void quantize_row_q8_0_ref(const float * x, void * vy, int64_t k) {
    auto * y = (block_q8_0 *)vy;
    const int64_t nb = k / QK8_0;
    for (int64_t i = 0; i < nb; i++) {
        const float * xb = x + i * QK8_0;
        float amax = 0.0f;
        bool finite = true;
        for (int j = 0; j < QK8_0; j++) {
            amax = std::max(amax, std::fabs(xb[j]));
            finite = finite && std::isfinite(xb[j]);
        }
        // A non-finite value makes the scale non-finite, so it reaches every product with the block.
        const float d = finite ? amax / 127.0f : std::nanf("");
        // Below the smallest normal the half-precision scale is 0 anyway (and 1 / d may overflow).
        const float id = d >= FLT_MIN ? 1.0f / d : 0.0f;
        y[i].d = ggml_fp32_to_fp16(d);
        for (int j = 0; j < QK8_0; ++j) {
            y[i].qs[j] = finite ? (int8_t)std::roundf(xb[j] * id) : 0;
        }
    }
}

void dequantize_row_q8_0(const void * vx, float * y, int64_t k) {
    const auto * x = (const block_q8_0 *)vx;
    const int64_t nb = k / QK8_0;
    for (int64_t i = 0; i < nb; i++) {
        const float d = ggml_fp16_to_fp32(x[i].d);
        for (int j = 0; j < QK8_0; ++j) {
            y[i * QK8_0 + j] = (float)x[i].qs[j] * d;
        }
    }
}
