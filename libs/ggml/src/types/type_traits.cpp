// The type-traits table for ids 0..42; retired slots have block size 0.
#include "../core/ggml-impl.h"
#include "quants.h"

#include <cstring>

namespace {

// Copies exactly k floats with no conversion. The row must not overlap the destination, since
// memcpy forbids it.
void f32_to_float(const void * x, float * y, int64_t k) {
    std::memcpy(y, x, (size_t)k * sizeof(float));
}

void f32_from_float(const float * x, void * y, int64_t k) {
    std::memcpy(y, x, (size_t)k * sizeof(float));
}

// The wrappers for f16 and bf16 only cast the untyped row pointer, so that their signature fits
// the table's converter slots; k counts elements, not bytes.
void f16_to_float(const void * x, float * y, int64_t k) {
    ggml_fp16_to_fp32_row((const ggml_fp16_t *)x, y, k);
}

void f16_from_float(const float * x, void * y, int64_t k) {
    ggml_fp32_to_fp16_row(x, (ggml_fp16_t *)y, k);
}

void bf16_to_float(const void * x, float * y, int64_t k) {
    ggml_bf16_to_fp32_row((const ggml_bf16_t *)x, y, k);
}

void bf16_from_float(const float * x, void * y, int64_t k) {
    ggml_fp32_to_bf16_row(x, (ggml_bf16_t *)y, k);
}

// The zero block size is what type_is_valid tests for, and it also makes ggml_row_size return 0
// before it would divide by it. The slot still keeps its place, so the ids after it don't shift.
constexpr ggml_type_traits retired() {
    return {"DEPRECATED", 0, 0, 0, false, nullptr, nullptr};
}

// With a block of one element any non-negative length is a whole number of blocks. The null
// converters make ggml_quantize_chunk return 0 for these types.
constexpr ggml_type_traits plain(const char * name, size_t size) {
    return {name, 1, 0, size, false, nullptr, nullptr};
}

// Quantised types this build only stores (no converters yet) keep their published sizes.
constexpr ggml_type_traits stored(const char * name, int64_t blck, size_t size) {
    // size is the bytes of one whole block of blck elements, not of one element: q4_1 holds 32
    // elements in 20 bytes.
    return {name, blck, 0, size, true, nullptr, nullptr};
}

// Indexed directly by the enum value, so an entry's position is its id. Inserting or removing a
// line would silently give every later type the wrong traits.
const ggml_type_traits TYPE_TRAITS[GGML_TYPE_COUNT] = {
    /* 0  */ {"f32", 1, 0, sizeof(float), false, f32_to_float, f32_from_float},
    /* 1  */ {"f16", 1, 0, sizeof(ggml_fp16_t), false, f16_to_float, f16_from_float},
    /* 2  */ {"q4_0", QK4_0, 0, sizeof(block_q4_0), true, dequantize_row_q4_0, quantize_row_q4_0_ref},
    /* 3  */ stored("q4_1", 32, 20),
    /* 4  */ retired(),
    /* 5  */ retired(),
    /* 6  */ stored("q5_0", 32, 22),
    /* 7  */ stored("q5_1", 32, 24),
    /* 8  */ {"q8_0", QK8_0, 0, sizeof(block_q8_0), true, dequantize_row_q8_0, quantize_row_q8_0_ref},
    /* 9  */ stored("q8_1", 32, 36),
    /* 10 */ stored("q2_K", QK_K, 84),
    /* 11 */ {"q3_K", QK_K, 0, sizeof(block_q3_K), true, dequantize_row_q3_K, quantize_row_q3_K_ref},
    /* 12 */ {"q4_K", QK_K, 0, sizeof(block_q4_K), true, dequantize_row_q4_K, quantize_row_q4_K_ref},
    /* 13 */ {"q5_K", QK_K, 0, sizeof(block_q5_K), true, dequantize_row_q5_K, quantize_row_q5_K_ref},
    /* 14 */ {"q6_K", QK_K, 0, sizeof(block_q6_K), true, dequantize_row_q6_K, quantize_row_q6_K_ref},
    /* 15 */ {"q8_K", QK_K, 0, sizeof(block_q8_K), true, dequantize_row_q8_K, quantize_row_q8_K_ref},
    /* 16 */ stored("iq2_xxs", QK_K, 66),
    /* 17 */ stored("iq2_xs", QK_K, 74),
    /* 18 */ stored("iq3_xxs", QK_K, 98),
    /* 19 */ stored("iq1_s", QK_K, 50),
    /* 20 */ stored("iq4_nl", 32, 18),
    /* 21 */ stored("iq3_s", QK_K, 110),
    /* 22 */ stored("iq2_s", QK_K, 82),
    /* 23 */ stored("iq4_xs", QK_K, 136),
    /* 24 */ plain("i8", 1),
    /* 25 */ plain("i16", 2),
    /* 26 */ plain("i32", 4),
    /* 27 */ plain("i64", 8),
    /* 28 */ plain("f64", 8),
    /* 29 */ stored("iq1_m", QK_K, 56),
    /* 30 */ {"bf16", 1, 0, sizeof(ggml_bf16_t), false, bf16_to_float, bf16_from_float},
    /* 31 */ retired(),
    /* 32 */ retired(),
    /* 33 */ retired(),
    /* 34 */ stored("tq1_0", QK_K, 54),
    /* 35 */ stored("tq2_0", QK_K, 66),
    /* 36 */ retired(),
    /* 37 */ retired(),
    /* 38 */ retired(),
    /* 39 */ stored("mxfp4", 32, 17),
    /* 40 */ plain("opaque_40", 1),
    /* 41 */ plain("opaque_41", 1),
    /* 42 */ plain("opaque_42", 1),
};

} // namespace

namespace ggml_internal {

// The range tests come first so that the table is never indexed out of bounds; a retired id passes
// them and fails on its block size.
bool type_is_valid(enum ggml_type type) {
    return type >= 0 && type < GGML_TYPE_COUNT && TYPE_TRAITS[type].blck_size > 0;
}

} // namespace ggml_internal

extern "C" {

// A retired id still yields a non-null pointer, so a caller that needs a usable type must look at
// the block size too.
const struct ggml_type_traits * ggml_get_type_traits(enum ggml_type type) {
    return (type >= 0 && type < GGML_TYPE_COUNT) ? &TYPE_TRAITS[type] : nullptr;
}

int64_t ggml_blck_size(enum ggml_type type) {
    return (type >= 0 && type < GGML_TYPE_COUNT) ? TYPE_TRAITS[type].blck_size : 0;
}

size_t ggml_type_size(enum ggml_type type) {
    return (type >= 0 && type < GGML_TYPE_COUNT) ? TYPE_TRAITS[type].type_size : 0;
}

// Bytes of ne elements, which must fill whole blocks. For q4_1, 64 elements are 2 blocks of 20
// bytes, so 40, while 33 elements give 0. An empty row gives 0 as well, so 0 alone doesn't tell an
// error from no data.
size_t ggml_row_size(enum ggml_type type, int64_t ne) {
    const int64_t blck = ggml_blck_size(type);
    if (blck <= 0 || ne < 0 || ne % blck != 0) {
        return 0;
    }
    size_t bytes = 0;
    // A product too large for size_t is reported as 0 instead of wrapping to a small, plausible
    // size.
    if (__builtin_mul_overflow(ggml_type_size(type), (size_t)(ne / blck), &bytes)) {
        return 0;
    }
    return bytes;
}

// Out-of-range ids read "NONE" and retired ones "DEPRECATED", so the result is never null for an
// id outside the table.
const char * ggml_type_name(enum ggml_type type) {
    return (type >= 0 && type < GGML_TYPE_COUNT) ? TYPE_TRAITS[type].type_name : "NONE";
}

bool ggml_is_quantized(enum ggml_type type) {
    return (type >= 0 && type < GGML_TYPE_COUNT) && TYPE_TRAITS[type].is_quantized;
}

bool ggml_quantize_requires_imatrix(enum ggml_type) {
    return false;
}

// Converts nrows rows, beginning at element start, and returns the bytes written by this call
// alone. Both src and dst are the bases of the whole data, so separate calls can fill separate row
// ranges of one destination. For f16 with n_per_row 64 and start 128, writing begins at row 2,
// byte 256; three rows return 384.
size_t ggml_quantize_chunk(enum ggml_type type, const float * src, void * dst, int64_t start, int64_t nrows,
                           int64_t n_per_row, const float * /*imatrix*/) {
    // The validity test must stand before the table lookup, which relies on the short circuit to
    // stay in range.
    if (!src || !dst || start < 0 || nrows < 0 || n_per_row <= 0 || !ggml_internal::type_is_valid(type) ||
        type == GGML_TYPE_F32 || !TYPE_TRAITS[type].from_float_ref) {
        return 0;
    }
    // A row must be whole blocks, and start must fall on a row boundary, because the output offset
    // is computed in whole rows.
    if (n_per_row % TYPE_TRAITS[type].blck_size != 0 || start % n_per_row != 0) {
        return 0;
    }
    const size_t row_size = ggml_row_size(type, n_per_row);
    const int64_t start_row = start / n_per_row;
    auto * out = (char *)dst + (size_t)start_row * row_size;
    for (int64_t r = 0; r < nrows; ++r) {
        TYPE_TRAITS[type].from_float_ref(src + start + r * n_per_row, out + (size_t)r * row_size, n_per_row);
    }
    return (size_t)nrows * row_size;
}

} // extern "C"
