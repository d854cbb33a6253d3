// K-quants: 256-element super-blocks with quantised sub-block scales (Q3_K, Q4_K, Q5_K, Q6_K)
// and the internal Q8_K used as the activation side of K-quant dot products.
#include "quants.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Symmetric fit x ~ scale * L, L in [-nmax, nmax - 1]. Tries scales around the extreme and keeps
// the one with the smallest error weighted by x^2 (large values matter most).
float fit_symmetric(const float * x, int n, int nmax, int8_t * L) {
    float amax = 0.0f;
    float max = 0.0f;
    for (int i = 0; i < n; ++i) {
        if (std::fabs(x[i]) > amax) {
            amax = std::fabs(x[i]);
            // Keeps the sign of the extreme, which decides the sign of the scale.
            max = x[i];
        }
    }
    // Values this small count as zero, which also keeps the division by max below from
    // overflowing.
    if (amax < 1e-30f) {
        std::fill(L, L + n, (int8_t)0);
        return 0.0f;
    }
    float best_scale = 0.0f;
    float best_err = INFINITY;
    // Room for one super-block, so n must not exceed 256.
    int8_t trial[QK_K];
    for (int is = -9; is <= 9; ++is) {
        // The minus sign sends the extreme to -nmax, the side of the range with one more level.
        // With nmax 4, max 2 and is 0, iscale is -2, so the value 2 becomes level -4 and the
        // fitted scale comes out negative, near -0.5. The 19 tries aim the extreme at magnitudes
        // from nmax - 0.9 to nmax + 0.9.
        const float iscale = -((float)nmax + 0.1f * (float)is) / max;
        float sumlx = 0.0f;
        float suml2 = 0.0f;
        for (int i = 0; i < n; ++i) {
            const int l = std::clamp(nearest_int(iscale * x[i]), -nmax, nmax - 1);
            trial[i] = (int8_t)l;
            const float w = x[i] * x[i];
            sumlx += w * x[i] * (float)l;
            suml2 += w * (float)l * (float)l;
        }
        // Very small inputs can make the weighted sum underflow to zero, and no scale can be had
        // from dividing by it.
        if (suml2 <= 0.0f) {
            continue;
        }
        // For fixed levels this is the scale with the least weighted squared error, so only the
        // rounding differs between tries.
        const float scale = sumlx / suml2;
        float err = 0.0f;
        for (int i = 0; i < n; ++i) {
            const float diff = x[i] - scale * (float)trial[i];
            err += x[i] * x[i] * diff * diff;
        }
        if (err < best_err) {
            best_err = err;
            best_scale = scale;
            // Levels are saved together with their scale, since a later and worse try overwrites
            // trial.
            std::memcpy(L, trial, (size_t)n);
        }
    }
    return best_scale;
}

// Fits each 16-value sub-block of one super-block on its own; returns the scale of largest
// magnitude, which the super-block scale is taken from (0 for an all-zero block).
float fit_subblock_scales(const float * x, int nmax, int8_t * L, float * scales) {
    float max_scale = 0.0f;
    float amax = 0.0f;
    for (int j = 0; j < QK_K / 16; ++j) {
        // The callers use the scales and work out their levels again once those scales have been
        // rounded for storage, so L serves them as scratch space here.
        scales[j] = fit_symmetric(x + 16 * j, 16, nmax, L + 16 * j);
        if (std::fabs(scales[j]) > amax) {
            amax = std::fabs(scales[j]);
            // The sign is kept so that callers can map this scale to the negative end of their
            // stored range.
            max_scale = scales[j];
        }
    }
    return max_scale;
}

// Asymmetric fit x ~ scale * L - offset with L in [0, nmax] and offset >= 0, refined by a few
// rounds of weighted least squares.
float fit_asymmetric(const float * x, int n, int nmax, uint8_t * L, float * offset) {
    float min = x[0];
    float max = x[0];
    for (int i = 1; i < n; ++i) {
        min = std::min(min, x[i]);
        max = std::max(max, x[i]);
    }
    // Zero must lie in the range so that the offset, -min, cannot be negative: for values from 2
    // to 5, min becomes 0.
    min = std::min(min, 0.0f);
    // Reached when all values are equal and not above zero. A block of -3 gives scale 0 and offset
    // 3, so level 0 stands for -3.
    if (max <= min) {
        std::fill(L, L + n, (uint8_t)0);
        *offset = -min;
        return 0.0f;
    }
    // First guess: the full range spread evenly over nmax steps. Each round below picks levels for
    // the current pair, then solves for the best pair given those levels.
    float scale = (max - min) / (float)nmax;
    for (int iter = 0; iter < 5; ++iter) {
        const float iscale = 1.0f / scale;
        float sl = 0, sl2 = 0, sx = 0, slx = 0, sw = 0;
        for (int i = 0; i < n; ++i) {
            const int l = std::clamp(nearest_int(iscale * (x[i] - min)), 0, nmax);
            L[i] = (uint8_t)l;
            // The 1 keeps values near zero in the fit, while the square favours large ones.
            const float w = 1.0f + x[i] * x[i];
            sw += w;
            sl += w * (float)l;
            sl2 += w * (float)l * (float)l;
            sx += w * x[i];
            slx += w * (float)l * x[i];
        }
        // Determinant of the two normal equations for x ~ scale * l + min. It vanishes when all
        // levels are equal, and the last accepted pair is then kept.
        const float det = sw * sl2 - sl * sl;
        if (det <= 0.0f) {
            break;
        }
        float new_scale = (sw * slx - sx * sl) / det;
        float new_min = (sl2 * sx - sl * slx) / det;
        if (new_min > 0.0f) {
            // The offset may only pull values down; refit the scale alone.
            new_min = 0.0f;
            new_scale = sl2 > 0.0f ? slx / sl2 : scale;
        }
        // A scale at or below zero would make 1 / scale useless, so the previous pair stands.
        if (new_scale <= 0.0f) {
            break;
        }
        scale = new_scale;
        min = new_min;
    }
    // The levels left by the loop may belong to the pair before the last update, so they are
    // computed once more for the final one.
    const float iscale = 1.0f / scale;
    for (int i = 0; i < n; ++i) {
        L[i] = (uint8_t)std::clamp(nearest_int(iscale * (x[i] - min)), 0, nmax);
    }
    *offset = -min;
    return scale;
}

// Unpacks the 6-bit scale and offset of sub-block j from 12 bytes. Sub-blocks 0 to 3 have theirs
// in the low six bits of bytes j and j + 4. Sub-blocks 4 to 7 keep the low nibbles in byte j + 4
// and the top two bits in the spare upper bits of bytes j - 4 and j. For j = 5 and scale 45, byte
// 9 has 13 in its low nibble and byte 1 has 2 on top: 13 + 2 * 16 = 45.
void get_scale_min_k4(int j, const uint8_t * q, uint8_t * d, uint8_t * m) {
    if (j < 4) {
        *d = q[j] & 63;
        *m = q[j + 4] & 63;
    } else {
        *d = (uint8_t)((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
        *m = (uint8_t)((q[j + 4] >> 4) | ((q[j - 0] >> 6) << 4));
    }
}

// Shared by Q4_K and Q5_K: 8 sub-blocks of 32 with 6-bit scales and offsets, levels 0..nmax.
void quantize_qkx(const float * x, int nmax, ggml_fp16_t * out_d, ggml_fp16_t * out_dmin, uint8_t * scales,
                  uint8_t * L) {
    float sub_scales[QK_K / 32];
    float sub_offsets[QK_K / 32];
    float max_scale = 0.0f;
    float max_offset = 0.0f;
    for (int j = 0; j < QK_K / 32; ++j) {
        sub_scales[j] = fit_asymmetric(x + 32 * j, 32, nmax, L + 32 * j, &sub_offsets[j]);
        max_scale = std::max(max_scale, sub_scales[j]);
        max_offset = std::max(max_offset, sub_offsets[j]);
    }
    // 63 is the largest 6-bit value. A zero maximum gives an inverse of 0, so every entry is
    // stored as 0 with no division by zero.
    const float inv_scale = max_scale > 0.0f ? 63.0f / max_scale : 0.0f;
    const float inv_offset = max_offset > 0.0f ? 63.0f / max_offset : 0.0f;
    std::memset(scales, 0, K_SCALE_SIZE);
    for (int j = 0; j < QK_K / 32; ++j) {
        // Scales and offsets from fit_asymmetric are not negative, so only the upper end is
        // limited.
        const uint8_t ls = (uint8_t)std::min(63, nearest_int(inv_scale * sub_scales[j]));
        const uint8_t lm = (uint8_t)std::min(63, nearest_int(inv_offset * sub_offsets[j]));
        // Inverse of get_scale_min_k4. The first four rounds assign bytes 0 to 7 and the later
        // ones OR two bits into them, so j has to run upwards.
        if (j < 4) {
            scales[j] = ls;
            scales[j + 4] = lm;
        } else {
            scales[j + 4] = (uint8_t)((ls & 0xF) | ((lm & 0xF) << 4));
            scales[j - 4] |= (uint8_t)((ls >> 4) << 6);
            scales[j - 0] |= (uint8_t)((lm >> 4) << 6);
        }
    }
    *out_d = ggml_fp32_to_fp16(max_scale / 63.0f);
    *out_dmin = ggml_fp32_to_fp16(max_offset / 63.0f);
    const float d = ggml_fp16_to_fp32(*out_d);
    const float dmin = ggml_fp16_to_fp32(*out_dmin);
    // Requantise against the scales as stored, so dequantisation sees the levels it expects.
    for (int j = 0; j < QK_K / 32; ++j) {
        uint8_t sc, m;
        get_scale_min_k4(j, scales, &sc, &m);
        const float dl = d * sc;
        // Happens when the sub-block's scale, or d in half precision, rounded to 0. There is
        // nothing to divide by, and level 0 decodes to -dm.
        if (dl == 0.0f) {
            std::fill(L + 32 * j, L + 32 * j + 32, (uint8_t)0);
            continue;
        }
        const float dm = dmin * m;
        for (int ii = 0; ii < 32; ++ii) {
            // Inverts x = dl * level - dm: with dl 0.5 and dm 1, the value 2 gives (2 + 1) / 0.5 =
            // 6, and 6 * 0.5 - 1 is 2 again.
            L[32 * j + ii] = (uint8_t)std::clamp(nearest_int((x[32 * j + ii] + dm) / dl), 0, nmax);
        }
    }
}

} // namespace

// Each super-block takes two passes: fit and pack the scales, then unpack them again and derive
// the levels from what the decoder will read. Elements beyond the last full 256 are not converted.
void quantize_row_q3_K_ref(const float * x, void * vy, int64_t k) {
    auto * y = (block_q3_K *)vy;
    const int64_t nb = k / QK_K;
    int8_t L[QK_K];
    float scales[QK_K / 16];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        const float max_scale = fit_subblock_scales(x, 4, L, scales);
        // Bytes 8 to 11 are only ever ORed into, so they must start at zero.
        std::memset(y[i].scales, 0, 12);
        if (max_scale != 0.0f) {
            // Sends the largest scale to -32. With max_scale 0.64, iscale is -50 and d is -0.02; a
            // sub-block scale of 0.32 becomes -16, is stored as 16, and decodes to -16 * -0.02 =
            // 0.32.
            const float iscale = -32.0f / max_scale;
            for (int j = 0; j < QK_K / 16; ++j) {
                int l = std::clamp(nearest_int(iscale * scales[j]), -32, 31) + 32;
                if (j < 8) {
                    y[i].scales[j] = (uint8_t)(l & 0xF);
                } else {
                    y[i].scales[j - 8] |= (uint8_t)((l & 0xF) << 4);
                }
                l >>= 4;
                // Four scales share each of bytes 8 to 11 for their top two bits. For j = 6 the
                // low nibble is in byte 6 and the top bits are in byte 10, at bits 2 and 3.
                y[i].scales[j % 4 + 8] |= (uint8_t)(l << (2 * (j / 4)));
            }
            y[i].d = ggml_fp32_to_fp16(1.0f / iscale);
        } else {
            // The zeroed scales read back as -32, but with d zero every product is still zero.
            y[i].d = ggml_fp32_to_fp16(0.0f);
        }
        const float d = ggml_fp16_to_fp32(y[i].d);
        for (int j = 0; j < QK_K / 16; ++j) {
            int sc = j < 8 ? y[i].scales[j] & 0xF : y[i].scales[j - 8] >> 4;
            sc = (sc | (((y[i].scales[8 + j % 4] >> (2 * (j / 4))) & 3) << 4)) - 32;
            const float dl = d * (float)sc;
            for (int ii = 0; ii < 16; ++ii) {
                // A zero step gives level 0, stored as 4, and avoids the division.
                const int l = dl != 0.0f ? nearest_int(x[16 * j + ii] / dl) : 0;
                L[16 * j + ii] = (int8_t)(std::clamp(l, -4, 3) + 4);
            }
        }
        std::memset(y[i].hmask, 0, QK_K / 8);
        int m = 0;
        uint8_t hm = 1;
        for (int j = 0; j < QK_K; ++j) {
            // Moves the third bit out, leaving 0 to 3 for qs. The mask takes one bit position per
            // 32 values: element 70 is 2 * 32 + 6, so it uses bit 2 of hmask[6].
            if (L[j] > 3) {
                y[i].hmask[m] |= hm;
                L[j] -= 4;
            }
            if (++m == QK_K / 8) {
                m = 0;
                hm = (uint8_t)(hm << 1);
            }
        }
        // Each byte takes four values that lie 32 apart, so element 70 is in qs[6] at bits 4 and
        // 5.
        for (int j = 0; j < QK_K; j += 128) {
            for (int l = 0; l < 32; ++l) {
                y[i].qs[j / 4 + l] =
                    (uint8_t)(L[j + l] | (L[j + l + 32] << 2) | (L[j + l + 64] << 4) | (L[j + l + 96] << 6));
            }
        }
    }
}

void dequantize_row_q3_K(const void * vx, float * y, int64_t k) {
    const auto * x = (const block_q3_K *)vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d_all = ggml_fp16_to_fp32(x[i].d);
        int8_t scales[16];
        for (int j = 0; j < 16; ++j) {
            const int low = j < 8 ? x[i].scales[j] & 0xF : x[i].scales[j - 8] >> 4;
            const int high = (x[i].scales[8 + j % 4] >> (2 * (j / 4))) & 3;
            scales[j] = (int8_t)((low | (high << 4)) - 32);
        }
        const uint8_t * q = x[i].qs;
        const uint8_t * hm = x[i].hmask;
        uint8_t m = 1;
        int is = 0;
        // q moves on 32 bytes per 128 values, but hm and m carry on across both rounds, because
        // the eight bits of each mask byte span the whole super-block.
        for (int n = 0; n < QK_K; n += 128) {
            int shift = 0;
            for (int j = 0; j < 4; ++j) {
                for (int half = 0; half < 2; ++half) {
                    // A scale covers 16 values, so each group of 32 uses two.
                    const float dl = d_all * (float)scales[is++];
                    for (int l = 0; l < 16; ++l) {
                        const int idx = l + 16 * half;
                        // Equals the stored level minus 4: stored 6 has the high bit set and low
                        // bits 2, giving 2, while stored 1 has it clear and gives 1 - 4 = -3.
                        const int v = ((q[idx] >> shift) & 3) - ((hm[idx] & m) ? 0 : 4);
                        *y++ = dl * (float)v;
                    }
                }
                shift += 2;
                m = (uint8_t)(m << 1);
            }
            q += 32;
        }
    }
}

void quantize_row_q4_K_ref(const float * x, void * vy, int64_t k) {
    auto * y = (block_q4_K *)vy;
    const int64_t nb = k / QK_K;
    uint8_t L[QK_K];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        // 15 is the highest 4-bit level. The scales are packed here too, so only the levels remain
        // to be written.
        quantize_qkx(x, 15, &y[i].d, &y[i].dmin, y[i].scales, L);
        uint8_t * q = y[i].qs;
        for (int j = 0; j < QK_K; j += 64) {
            for (int l = 0; l < 32; ++l) {
                // Low nibbles hold one sub-block of 32 and high nibbles the next, which lets the
                // decoder apply one scale per nibble half.
                q[l] = (uint8_t)(L[j + l] | (L[j + l + 32] << 4));
            }
            q += 32;
        }
    }
}

namespace {

// q4_K and q5_K share the scale/min layout; q5_K adds a fifth bit to every value from qh.
template <bool HighBit>
void dequantize_super_block_4_5(float d, float min, const uint8_t * scales, const uint8_t * ql, const uint8_t * qh,
                                float * y) {
    uint8_t sc, m;
    // Masks for the two sub-blocks handled per round. Both move up by two bits each time, so qh
    // stays in place while ql advances.
    uint8_t u1 = 1, u2 = 2;
    for (int j = 0, is = 0; j < QK_K; j += 64, is += 2) {
        get_scale_min_k4(is + 0, scales, &sc, &m);
        const float d1 = d * sc, m1 = min * m;
        get_scale_min_k4(is + 1, scales, &sc, &m);
        const float d2 = d * sc, m2 = min * m;
        // The low nibbles of these 32 bytes are one sub-block and the high nibbles the next, so ql
        // is read twice before it advances.
        for (int l = 0; l < 32; ++l) {
            *y++ = d1 * (float)((ql[l] & 0xF) + (HighBit && (qh[l] & u1) ? 16 : 0)) - m1;
        }
        for (int l = 0; l < 32; ++l) {
            *y++ = d2 * (float)((ql[l] >> 4) + (HighBit && (qh[l] & u2) ? 16 : 0)) - m2;
        }
        ql += 32;
        u1 = (uint8_t)(u1 << 2);
        u2 = (uint8_t)(u2 << 2);
    }
}

} // namespace

void dequantize_row_q4_K(const void * vx, float * y, int64_t k) {
    const auto * x = (const block_q4_K *)vx;
    for (int64_t i = 0; i < k / QK_K; i++, y += QK_K) {
        // qh can be null because the false HighBit ends the test before qh is read.
        dequantize_super_block_4_5<false>(ggml_fp16_to_fp32(x[i].d), ggml_fp16_to_fp32(x[i].dmin), x[i].scales, x[i].qs,
                                          nullptr, y);
    }
}

void quantize_row_q5_K_ref(const float * x, void * vy, int64_t k) {
    auto * y = (block_q5_K *)vy;
    const int64_t nb = k / QK_K;
    uint8_t L[QK_K];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        quantize_qkx(x, 31, &y[i].d, &y[i].dmin, y[i].scales, L);
        uint8_t * qh = y[i].qh;
        uint8_t * ql = y[i].qs;
        // Mask bits are only ORed in below, so bits from earlier contents would corrupt levels.
        std::memset(qh, 0, QK_K / 8);
        uint8_t m1 = 1, m2 = 2;
        for (int n = 0; n < QK_K; n += 64) {
            for (int j = 0; j < 32; ++j) {
                int l1 = L[n + j];
                if (l1 > 15) {
                    l1 -= 16;
                    qh[j] |= m1;
                }
                // For element 100 with level 21, n is 64 and j is 4 in the second half: 5 goes to
                // the high nibble of ql[4], and bit 3 of qh[4] supplies the 16.
                int l2 = L[n + j + 32];
                if (l2 > 15) {
                    l2 -= 16;
                    qh[j] |= m2;
                }
                ql[j] = (uint8_t)(l1 | (l2 << 4));
            }
            // Two bits per round use up the eight bits of each qh byte in four rounds.
            m1 = (uint8_t)(m1 << 2);
            m2 = (uint8_t)(m2 << 2);
            ql += 32;
        }
    }
}

void dequantize_row_q5_K(const void * vx, float * y, int64_t k) {
    const auto * x = (const block_q5_K *)vx;
    for (int64_t i = 0; i < k / QK_K; i++, y += QK_K) {
        dequantize_super_block_4_5<true>(ggml_fp16_to_fp32(x[i].d), ggml_fp16_to_fp32(x[i].dmin), x[i].scales, x[i].qs,
                                         x[i].qh, y);
    }
}

void quantize_row_q6_K_ref(const float * x, void * vy, int64_t k) {
    auto * y = (block_q6_K *)vy;
    const int64_t nb = k / QK_K;
    int8_t L[QK_K];
    float scales[QK_K / 16];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        const float max_scale = fit_subblock_scales(x, 32, L, scales);
        // Avoids dividing by zero. A stored level of 0 means -32, but with d and the scales zero
        // the block still decodes to zero.
        if (max_scale == 0.0f) {
            std::memset(&y[i], 0, sizeof(block_q6_K));
            continue;
        }
        const float iscale = -128.0f / max_scale;
        y[i].d = ggml_fp32_to_fp16(1.0f / iscale);
        for (int ib = 0; ib < QK_K / 16; ++ib) {
            // The largest scale lands on -128. One of equal size and opposite sign would reach
            // 128, which int8_t cannot hold, hence the cap.
            y[i].scales[ib] = (int8_t)std::min(127, nearest_int(iscale * scales[ib]));
        }
        const float d_all = ggml_fp16_to_fp32(y[i].d);
        for (int j = 0; j < QK_K / 16; ++j) {
            // Uses the stored half-float step and rounded scale, so the levels make up for the
            // rounding of both.
            const float d = d_all * (float)y[i].scales[j];
            for (int ii = 0; ii < 16; ++ii) {
                const int l = d != 0.0f ? nearest_int(x[16 * j + ii] / d) : 0;
                // Adding 32 makes the levels 0 to 63, ready to be split into four low and two high
                // bits.
                L[16 * j + ii] = (int8_t)(std::clamp(l, -32, 31) + 32);
            }
        }
        uint8_t * ql = y[i].ql;
        uint8_t * qh = y[i].qh;
        for (int j = 0; j < QK_K; j += 128) {
            for (int l = 0; l < 32; ++l) {
                const uint8_t q1 = L[j + l + 0] & 0xF;
                const uint8_t q2 = L[j + l + 32] & 0xF;
                const uint8_t q3 = L[j + l + 64] & 0xF;
                const uint8_t q4 = L[j + l + 96] & 0xF;
                // Value l shares its byte with l + 64, not with l + 32. Element 40 with stored
                // level 45 puts 13 in the low nibble of ql[40] and 2 in bits 2 and 3 of qh[8]; 13
                // + 2 * 16 is 45.
                ql[l + 0] = (uint8_t)(q1 | (q3 << 4));
                ql[l + 32] = (uint8_t)(q2 | (q4 << 4));
                qh[l] = (uint8_t)((L[j + l] >> 4) | ((L[j + l + 32] >> 4) << 2) | ((L[j + l + 64] >> 4) << 4) |
                                  ((L[j + l + 96] >> 4) << 6));
            }
            ql += 64;
            qh += 32;
        }
    }
}

void dequantize_row_q6_K(const void * vx, float * y, int64_t k) {
    const auto * x = (const block_q6_K *)vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = ggml_fp16_to_fp32(x[i].d);
        const uint8_t * ql = x[i].ql;
        const uint8_t * qh = x[i].qh;
        const int8_t * sc = x[i].scales;
        for (int n = 0; n < QK_K; n += 128) {
            for (int l = 0; l < 32; ++l) {
                // Scales follow value order, one per 16: for l = 20 the values at 20, 52, 84 and
                // 116 use scales 1, 3, 5 and 7.
                const int is = l / 16;
                const int q1 = (int)((ql[l + 0] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32;
                const int q2 = (int)((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32;
                const int q3 = (int)((ql[l + 0] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
                const int q4 = (int)((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
                y[l + 0] = d * (float)sc[is + 0] * (float)q1;
                y[l + 32] = d * (float)sc[is + 2] * (float)q2;
                y[l + 64] = d * (float)sc[is + 4] * (float)q3;
                y[l + 96] = d * (float)sc[is + 6] * (float)q4;
            }
            y += 128;
            ql += 64;
            qh += 32;
            sc += 8;
        }
    }
}

void quantize_row_q8_K_ref(const float * x, void * vy, int64_t k) {
    auto * y = (block_q8_K *)vy;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        float max = 0.0f;
        float amax = 0.0f;
        bool finite = true;
        for (int j = 0; j < QK_K; ++j) {
            if (std::fabs(x[j]) > amax) {
                amax = std::fabs(x[j]);
                max = x[j];
            }
            // NaN loses every comparison, so the search for amax alone would miss it.
            finite = finite && std::isfinite(x[j]);
        }
        // Sends the extreme to -127. With max 2.54, iscale is -50 and d becomes -0.02, so the
        // value 1 is stored as -50 and decodes to 1.
        const float iscale = amax != 0.0f ? -127.0f / max : 0.0f;
        // All zero, or so small that the inverse scale overflows: every level is 0.
        if (!std::isfinite(iscale) || iscale == 0.0f || !finite) {
            std::memset(&y[i], 0, sizeof(block_q8_K));
            // A non-finite value makes the scale non-finite, so it reaches every product with the block.
            y[i].d = finite ? 0.0f : std::nanf("");
            continue;
        }
        for (int j = 0; j < QK_K; ++j) {
            y[i].qs[j] = (int8_t)std::min(127, nearest_int(iscale * x[j]));
        }
        for (int j = 0; j < QK_K / 16; ++j) {
            int sum = 0;
            for (int ii = 0; ii < 16; ++ii) {
                sum += y[i].qs[j * 16 + ii];
            }
            // Sixteen levels of magnitude 127 add up to 2032, well within int16_t.
            y[i].bsums[j] = (int16_t)sum;
        }
        y[i].d = 1.0f / iscale;
    }
}

void dequantize_row_q8_K(const void * vx, float * y, int64_t k) {
    const auto * x = (const block_q8_K *)vx;
    const int64_t nb = k / QK_K;
    // A block whose d is NaN decodes to 256 NaNs even though its levels are 0, because NaN times 0
    // is NaN.
    for (int64_t i = 0; i < nb; i++) {
        for (int j = 0; j < QK_K; ++j) {
            *y++ = x[i].d * (float)x[i].qs[j];
        }
    }
}
