// Portable dot products of quantised weight rows with Q8 activation rows, in integer arithmetic per
// block, the way the SIMD forms compute them; the activation quantisers are the types' own.
#include "../../types/quants.h"
#include "kernels.h"

namespace ggml_cpu {

namespace {

// Unpacks the 6-bit scale and 6-bit min of run j, eight of each in 12 bytes. Runs 0 to 3 sit in
// the low six bits of bytes 0-3 (scales) and 4-7 (mins); runs 4 to 7 take their low four bits from
// bytes 8-11 and their top two from the spare bits of bytes 0-7. With q[1] = 0xC5 and q[9] = 0x2A,
// scale 1 is 5 and scale 5 is 10 | (3 << 4) = 58.
void scale_min_k4(int j, const uint8_t * q, int * d, int * m) {
    if (j < 4) {
        *d = q[j] & 63;
        *m = q[j + 4] & 63;
    } else {
        *d = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
        *m = (q[j + 4] >> 4) | ((q[j - 0] >> 6) << 4);
    }
}

// Shared by q4_K and q5_K: levels (0..31) of one super-block against the Q8_K block.
float dot_qkx_block(const uint8_t * levels, const uint8_t * scales, float d, float dmin, const block_q8_K & y) {
    int32_t sum = 0;
    int32_t sum_min = 0;
    for (int j = 0; j < QK_K / 32; ++j) {
        int sc, m;
        scale_min_k4(j, scales, &sc, &m);
        int32_t s = 0;
        for (int i = 0; i < 32; ++i) {
            // At most 31 * 128 * 32 = 126,976 in magnitude, so even after a scale of 63 and all
            // the runs the total stays well inside int32_t.
            s += (int32_t)levels[32 * j + i] * y.qs[32 * j + i];
        }
        sum += sc * s;
        // A weight is d * sc * level - dmin * m, and m is constant over the run, so its part needs
        // just the sum of the run's activations. Each bsums entry covers 16 of them, hence two per
        // run of 32.
        sum_min += m * (y.bsums[2 * j] + y.bsums[2 * j + 1]);
    }
    return y.d * (d * (float)sum - dmin * (float)sum_min);
}

// The q4_K and q5_K rows: `split` gives the low- and high-nibble levels of byte l of the block's
// 32-byte run j.
template <class Block, class Split>
float dot_qkx_q8_K_ref(int64_t n, const void * vx, const void * vy, Split split) {
    const auto * x = (const Block *)vx;
    const auto * y = (const block_q8_K *)vy;
    float sum = 0.0f;
    uint8_t levels[QK_K];
    // Whole blocks only: elements past the last multiple of QK_K are not read.
    for (int64_t b = 0; b < n / QK_K; ++b) {
        for (int j = 0; j < QK_K / 64; ++j) {
            for (int l = 0; l < 32; ++l) {
                // Low nibbles are elements 64j to 64j + 31 and high nibbles the 32 after them, so
                // levels ends up in element order, as y.qs is.
                split(x[b], j, l, levels[64 * j + l], levels[64 * j + 32 + l]);
            }
        }
        sum += dot_qkx_block(levels, x[b].scales, ggml_fp16_to_fp32(x[b].d), ggml_fp16_to_fp32(x[b].dmin), y[b]);
    }
    return sum;
}

float dot_q4_0_q8_0(int64_t n, const void * vx, const void * vy) {
    const auto * x = (const block_q4_0 *)vx;
    const auto * y = (const block_q8_0 *)vy;
    float sum = 0.0f;
    for (int64_t b = 0; b < n / QK4_0; ++b) {
        int32_t s = 0;
        for (int j = 0; j < QK4_0 / 2; ++j) {
            // Nibbles are stored with an offset of 8, and a byte's two elements lie half a block
            // apart: 0x9F in byte 0 makes element 0 equal to 7 and element 16 equal to 1.
            s += ((x[b].qs[j] & 0xF) - 8) * y[b].qs[j] + ((x[b].qs[j] >> 4) - 8) * y[b].qs[j + QK4_0 / 2];
        }
        // The scales are applied once per block, after the exact integer sum, so rounding enters
        // only here and in the running float sum.
        sum += ggml_fp16_to_fp32(x[b].d) * ggml_fp16_to_fp32(y[b].d) * (float)s;
    }
    return sum;
}

float dot_q8_0_q8_0(int64_t n, const void * vx, const void * vy) {
    const auto * x = (const block_q8_0 *)vx;
    const auto * y = (const block_q8_0 *)vy;
    float sum = 0.0f;
    for (int64_t b = 0; b < n / QK8_0; ++b) {
        int32_t s = 0;
        for (int j = 0; j < QK8_0; ++j) {
            s += x[b].qs[j] * y[b].qs[j];
        }
        sum += ggml_fp16_to_fp32(x[b].d) * ggml_fp16_to_fp32(y[b].d) * (float)s;
    }
    return sum;
}

template <float (*DOT)(int64_t, const void *, const void *)>
void each_row(int64_t n, const void * x, size_t stride, int64_t rows, const void * y, float * out) {
    for (int64_t j = 0; j < rows; ++j) {
        // stride is in bytes, hence the char pointer; results are packed one float per row.
        out[j] = DOT(n, (const char *)x + j * stride, y);
    }
}

} // namespace

void quantize_q8_0_ref(const float * x, void * y, int64_t k) {
    ggml_get_type_traits(GGML_TYPE_Q8_0)->from_float_ref(x, y, k);
}

void quantize_q8_K_ref(const float * x, void * y, int64_t k) {
    ggml_get_type_traits(GGML_TYPE_Q8_K)->from_float_ref(x, y, k);
}

void rows_q4_0_q8_0_ref(int64_t n, const void * x, size_t stride, int64_t rows, const void * y, float * out) {
    each_row<dot_q4_0_q8_0>(n, x, stride, rows, y, out);
}

void rows_q8_0_q8_0_ref(int64_t n, const void * x, size_t stride, int64_t rows, const void * y, size_t y_stride,
                        int cols, float * out, size_t out_stride) {
    for (int c = 0; c < cols; ++c) {
        // Both y_stride and out_stride are byte steps: column c of y fills its own run of `rows`
        // floats, starting c * out_stride bytes into out.
        each_row<dot_q8_0_q8_0>(n, x, stride, rows, (const char *)y + c * y_stride,
                                (float *)((char *)out + c * out_stride));
    }
}

float dot_q3_K_q8_K_ref(int64_t n, const void * vx, const void * vy) {
    const auto * x = (const block_q3_K *)vx;
    const auto * y = (const block_q8_K *)vy;
    float sum = 0.0f;
    for (int64_t b = 0; b < n / QK_K; ++b) {
        int32_t total = 0;
        for (int e0 = 0; e0 < QK_K; e0 += 16) {
            const int j = e0 / 16;
            // Sixteen 6-bit scales, one per 16 elements: low nibbles in bytes 0-7 (scales 8-15 in
            // the upper halves), top two bits in bytes 8-11, biased by 32. For j = 9 that is the
            // high nibble of byte 1 and bits 4-5 of byte 9; low 5 and high 2 give 37 - 32 = 5.
            const int low = j < 8 ? x[b].scales[j] & 0xF : x[b].scales[j - 8] >> 4;
            const int high = (x[b].scales[8 + j % 4] >> (2 * (j / 4))) & 3;
            const int sc = (low | (high << 4)) - 32;
            int32_t s = 0;
            for (int e = e0; e < e0 + 16; ++e) {
                // A qs byte holds four elements spaced 32 apart within a chunk of 128. Element 170
                // has chunk 1, shift 2 and l 10: bits 2-3 of qs[42], with its third bit at bit 5
                // of hmask[10].
                const int chunk = e / 128, shift = ((e % 128) / 32) * 2, l = e % 32;
                const int q = (x[b].qs[32 * chunk + l] >> shift) & 3;
                const int hbit = (x[b].hmask[l] >> (4 * chunk + shift / 2)) & 1;
                // A clear mask bit subtracts 4, so levels run from -4 to 3.
                s += (q - (hbit ? 0 : 4)) * y[b].qs[e];
            }
            total += sc * s;
        }
        sum += ggml_fp16_to_fp32(x[b].d) * y[b].d * (float)total;
    }
    return sum;
}

float dot_q4_K_q8_K_ref(int64_t n, const void * vx, const void * vy) {
    return dot_qkx_q8_K_ref<block_q4_K>(n, vx, vy, [](const block_q4_K & x, int j, int l, uint8_t & low, uint8_t & high) {
        low = x.qs[32 * j + l] & 0xF;
        high = x.qs[32 * j + l] >> 4;
    });
}

float dot_q5_K_q8_K_ref(int64_t n, const void * vx, const void * vy) {
    return dot_qkx_q8_K_ref<block_q5_K>(n, vx, vy, [](const block_q5_K & x, int j, int l, uint8_t & low, uint8_t & high) {
        // The fifth bits of the eight elements that share offset l are in qh[l], two per run j:
        // for j = 3, bit 6 belongs to the low nibble and bit 7 to the high one.
        low = (uint8_t)((x.qs[32 * j + l] & 0xF) | (((x.qh[l] >> (2 * j)) & 1) << 4));
        high = (uint8_t)((x.qs[32 * j + l] >> 4) | (((x.qh[l] >> (2 * j + 1)) & 1) << 4));
    });
}

float dot_q6_K_q8_K_ref(int64_t n, const void * vx, const void * vy) {
    const auto * x = (const block_q6_K *)vx;
    const auto * y = (const block_q8_K *)vy;
    float sum = 0.0f;
    for (int64_t b = 0; b < n / QK_K; ++b) {
        int32_t total = 0;
        for (int e0 = 0; e0 < QK_K; e0 += 16) {
            int32_t s = 0;
            for (int e = e0; e < e0 + 16; ++e) {
                const int half = e / 128, part = (e % 128) / 32, l = e % 32;
                // Parts 0 and 1 are the low nibbles of two 32-byte runs, parts 2 and 3 the high
                // nibbles of the same runs. Element 200 has half 1, part 2 and l 8: the high
                // nibble of ql[72], with its top bits in bits 4-5 of qh[40].
                const uint8_t * ql = x[b].ql + 64 * half + (part & 1) * 32;
                const int low = part < 2 ? ql[l] & 0xF : ql[l] >> 4;
                const int high = (x[b].qh[32 * half + l] >> (2 * part)) & 3;
                // The 6-bit level is biased by 32, giving -32 to 31.
                s += ((low | (high << 4)) - 32) * y[b].qs[e];
            }
            // Scales here are whole bytes, one per 16 elements, with no unpacking and no mins.
            total += x[b].scales[e0 / 16] * s;
        }
        sum += ggml_fp16_to_fp32(x[b].d) * y[b].d * (float)total;
    }
    return sum;
}

} // namespace ggml_cpu
