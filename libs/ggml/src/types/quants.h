// Block layouts of the quantised types (the published GGUF formats) and their row converters.
#pragma once

#include "ggml.h"

#include <cstdint>

// Fixes the block sizes and byte layouts that the row converters read and write through untyped
// pointers. A row is a plain array of blocks, so each struct's size is asserted: padding would
// shift every block after the first. The size check does not notice swapped fields, so their order
// must be kept by hand.
inline constexpr int QK4_0 = 32;
inline constexpr int QK8_0 = 32;
inline constexpr int QK_K = 256;
inline constexpr int K_SCALE_SIZE = 12;

struct block_q4_0 {
    ggml_fp16_t d;
    uint8_t qs[QK4_0 / 2];
};
static_assert(sizeof(block_q4_0) == 18, "q4_0 block is 18 bytes");

struct block_q8_0 {
    ggml_fp16_t d;
    int8_t qs[QK8_0];
};
static_assert(sizeof(block_q8_0) == 34, "q8_0 block is 34 bytes");

// Levels have 3 bits, the lower two in qs and the third in hmask. Sixteen 6-bit sub-block scales
// fill the 12 bytes of scales.
struct block_q3_K {
    uint8_t hmask[QK_K / 8];
    uint8_t qs[QK_K / 4];
    uint8_t scales[12];
    ggml_fp16_t d;
};
static_assert(sizeof(block_q3_K) == 110, "q3_K block is 110 bytes");

// Eight sub-blocks of 32 values, each with a 6-bit scale and a 6-bit offset, 96 bits in all. A
// value decodes as d * scale * level - dmin * offset.
struct block_q4_K {
    ggml_fp16_t d;
    ggml_fp16_t dmin;
    uint8_t scales[K_SCALE_SIZE];
    uint8_t qs[QK_K / 2];
};
static_assert(sizeof(block_q4_K) == 144, "q4_K block is 144 bytes");

// Packs scales like block_q4_K; qh holds the fifth bit of each level.
struct block_q5_K {
    ggml_fp16_t d;
    ggml_fp16_t dmin;
    uint8_t scales[K_SCALE_SIZE];
    uint8_t qh[QK_K / 8];
    uint8_t qs[QK_K / 2];
};
static_assert(sizeof(block_q5_K) == 176, "q5_K block is 176 bytes");

// Levels have 6 bits, four in ql and two in qh, stored with 32 added. Each 16 values have a signed
// 8-bit scale.
struct block_q6_K {
    uint8_t ql[QK_K / 2];
    uint8_t qh[QK_K / 4];
    int8_t scales[QK_K / 16];
    ggml_fp16_t d;
};
static_assert(sizeof(block_q6_K) == 210, "q6_K block is 210 bytes");

// One float scale serves all 256 values. bsums holds the sum of each 16 consecutive levels and
// must be kept in step with qs.
struct block_q8_K {
    float d;
    int8_t qs[QK_K];
    int16_t bsums[QK_K / 16];
};
static_assert(sizeof(block_q8_K) == 292, "q8_K block is 292 bytes");

// k is the element count, a multiple of the block size.
void quantize_row_q4_0_ref(const float * x, void * y, int64_t k);
void dequantize_row_q4_0(const void * x, float * y, int64_t k);
void quantize_row_q8_0_ref(const float * x, void * y, int64_t k);
void dequantize_row_q8_0(const void * x, float * y, int64_t k);
void quantize_row_q3_K_ref(const float * x, void * y, int64_t k);
void dequantize_row_q3_K(const void * x, float * y, int64_t k);
void quantize_row_q4_K_ref(const float * x, void * y, int64_t k);
void dequantize_row_q4_K(const void * x, float * y, int64_t k);
void quantize_row_q5_K_ref(const float * x, void * y, int64_t k);
void dequantize_row_q5_K(const void * x, float * y, int64_t k);
void quantize_row_q6_K_ref(const float * x, void * y, int64_t k);
void dequantize_row_q6_K(const void * x, float * y, int64_t k);
void quantize_row_q8_K_ref(const float * x, void * y, int64_t k);
void dequantize_row_q8_K(const void * x, float * y, int64_t k);

// Round to nearest, ties to even (the default floating-point rounding mode).
inline int nearest_int(float fval) {
    // 2.5 gives 2 and 3.5 gives 4. The rounded value must fit an int, as callers clamp only
    // afterwards.
    return (int)__builtin_nearbyintf(fval);
}
