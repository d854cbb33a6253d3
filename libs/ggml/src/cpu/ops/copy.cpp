// DUP, CPY and CONT: copy src0 into dst in element order, converting between f32, f16, bf16 and
// the quantised types that have converters.
#include "../cpu-impl.h"
#include "../simd/kernels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ggml_cpu {

namespace {

bool is_float_like(enum ggml_type t) {
    return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16;
}

float load(const char * p, enum ggml_type t) {
    switch (t) {
    case GGML_TYPE_F16:
        return ggml_fp16_to_fp32(*(const ggml_fp16_t *)p);
    case GGML_TYPE_BF16:
        return ggml_bf16_to_fp32(*(const ggml_bf16_t *)p);
    default:
        return *(const float *)p;
    }
}

void store(char * p, enum ggml_type t, float v) {
    switch (t) {
    case GGML_TYPE_F16:
        *(ggml_fp16_t *)p = ggml_fp32_to_fp16(v);
        break;
    case GGML_TYPE_BF16:
        *(ggml_bf16_t *)p = ggml_fp32_to_bf16(v);
        break;
    default:
        *(float *)p = v;
        break;
    }
}

const char * row_ptr(const struct ggml_tensor * t, int64_t r) {
    const int64_t i3 = r / (t->ne[2] * t->ne[1]);
    const int64_t i2 = (r - i3 * t->ne[2] * t->ne[1]) / t->ne[1];
    const int64_t i1 = r - i3 * t->ne[2] * t->ne[1] - i2 * t->ne[1];
    return (const char *)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

char * element_ptr(struct ggml_tensor * t, int64_t e) {
    int64_t i[4];
    for (int d = 0; d < 4; ++d) {
        i[d] = e % t->ne[d];
        e /= t->ne[d];
    }
    return (char *)t->data + i[0] * t->nb[0] + i[1] * t->nb[1] + i[2] * t->nb[2] + i[3] * t->nb[3];
}

void copy_row(const struct ggml_tensor * src, struct ggml_tensor * dst, const char * s, char * d,
              std::vector<float> & scratch) {
    const int64_t n = src->ne[0];
    const enum ggml_type st = src->type, dt = dst->type;
    if (st == dt && (ggml_is_quantized(st) || (src->nb[0] == ggml_type_size(st) && dst->nb[0] == ggml_type_size(dt)))) {
        std::memcpy(d, s, ggml_row_size(st, n));
        return;
    }
    if (st == dt) {
        const size_t es = ggml_type_size(st);
        for (int64_t i = 0; i < n; ++i) {
            std::memcpy(d + i * dst->nb[0], s + i * src->nb[0], es);
        }
        return;
    }
    const bool packed = src->nb[0] == ggml_type_size(st) && dst->nb[0] == ggml_type_size(dt);
    if (packed && st == GGML_TYPE_F16 && dt == GGML_TYPE_F32) {
        kernels().fp16_to_fp32((const ggml_fp16_t *)s, (float *)d, n);
        return;
    }
    if (packed && st == GGML_TYPE_F32 && dt == GGML_TYPE_F16) {
        kernels().fp32_to_fp16((const float *)s, (ggml_fp16_t *)d, n);
        return;
    }
    scratch.resize((size_t)n);
    if (is_float_like(st)) {
        for (int64_t i = 0; i < n; ++i) {
            scratch[(size_t)i] = load(s + i * src->nb[0], st);
        }
    } else {
        ggml_get_type_traits(st)->to_float(s, scratch.data(), n);
    }
    if (is_float_like(dt)) {
        for (int64_t i = 0; i < n; ++i) {
            store(d + i * dst->nb[0], dt, scratch[(size_t)i]);
        }
    } else {
        ggml_get_type_traits(dt)->from_float_ref(scratch.data(), d, n);
    }
}

// Rows [r0, r1) of a view whose neighbouring rows are neighbouring elements (dims 0 and 1 swapped in
// memory) into packed rows, through the kernel set's blocked transpose: blocks of up to ROWS destination
// rows take ROWS neighbouring source elements per column, so each source line serves the whole block, and
// go COLS columns at a time, so the block's source lines and destination rows stay in cache together.
// Tiles take 512 bytes of each source line (128 rows of 32-bit sources, 256 of 16-bit ones) by 256 columns,
// measured best from 384 to 1280 columns (16-bit sources in 128-row tiles, 256 bytes a line, lost to
// untiled copies at 1280 columns).
template <typename S, typename D>
void copy_transposed_rows(const struct ggml_tensor * src, struct ggml_tensor * dst, int64_t r0, int64_t r1,
                          void (*transpose)(const S *, int64_t, int64_t, int64_t, D *, int64_t)) {
    constexpr int64_t ROWS = 512 / sizeof(S), COLS = 256;
    const int64_t n = src->ne[0];
    const int64_t lds = (int64_t)(src->nb[0] / sizeof(S)), ldd = (int64_t)(dst->nb[1] / sizeof(D));
    for (int64_t r = r0; r < r1;) {
        const int64_t i1 = r % src->ne[1];
        const int64_t rows = std::min({ROWS, r1 - r, src->ne[1] - i1, dst->ne[1] - r % dst->ne[1]});
        // The block's rows share dims 2 and 3 in both tensors, so they follow each other at one row stride.
        const auto * s = (const S *)row_ptr(src, r);
        auto * d = (D *)row_ptr(dst, r);
        for (int64_t c = 0; c < n; c += COLS) {
            transpose(s + c * lds, lds, std::min(COLS, n - c), rows, d + c, ldd);
        }
        r += rows;
    }
}

// Rows [r0, r1) of src into dst by a blocked transpose where src's rows are neighbouring elements, dst's
// rows are packed and the kernel set has the pair of types; false where it does not apply.
bool copy_transposed(const struct ggml_tensor * src, struct ggml_tensor * dst, int64_t r0, int64_t r1) {
    const enum ggml_type st = src->type, dt = dst->type;
    const size_t ss = ggml_type_size(st), ds = ggml_type_size(dt);
    if (ggml_is_quantized(st) || ggml_is_quantized(dt) || src->nb[1] != ss || src->nb[0] == ss ||
        src->nb[0] % ss != 0 || dst->nb[0] != ds || dst->nb[1] % ds != 0) {
        return false;
    }
    const KernelTable & k = kernels();
    if (st == dt && ss == 4) {
        copy_transposed_rows(src, dst, r0, r1, k.transpose_32);
    } else if (st == dt && ss == 2) {
        copy_transposed_rows(src, dst, r0, r1, k.transpose_16);
    } else if (st == GGML_TYPE_F16 && dt == GGML_TYPE_F32) {
        copy_transposed_rows(src, dst, r0, r1, k.transpose_f16_f32);
    } else if (st == GGML_TYPE_F32 && dt == GGML_TYPE_F16) {
        copy_transposed_rows(src, dst, r0, r1, k.transpose_f32_f16);
    } else {
        return false;
    }
    return true;
}

// Whether the elements lie packed in their logical order (dims of one element may have any stride), as
// in the transpose of a single row.
bool packed_in_element_order(const struct ggml_tensor * t) {
    size_t next = ggml_type_size(t->type);
    for (int d = 0; d < GGML_MAX_DIMS; ++d) {
        if (t->ne[d] != 1 && t->nb[d] != next) {
            return false;
        }
        next *= (size_t)t->ne[d];
    }
    return true;
}

} // namespace

bool supports_copy(const struct ggml_tensor * dst) {
    const struct ggml_tensor * src = dst->src[0];
    if (!src || ggml_nelements(src) != ggml_nelements(dst)) {
        return false;
    }
    const bool same_rows = src->ne[0] == dst->ne[0] && ggml_nrows(src) == ggml_nrows(dst);
    const enum ggml_type st = src->type, dt = dst->type;
    if (ggml_is_quantized(st) || ggml_is_quantized(dt)) {
        const bool src_ok = !ggml_is_quantized(st) || (ggml_is_contiguous_rows(src) && ggml_get_type_traits(st)->to_float);
        const bool dst_ok = !ggml_is_quantized(dt) ||
                            (ggml_is_contiguous_rows(dst) && (st == dt || ggml_get_type_traits(dt)->from_float_ref));
        return same_rows && src_ok && dst_ok && (st == dt || is_float_like(st) || is_float_like(dt));
    }
    return st == dt || (is_float_like(st) && is_float_like(dt));
}

void forward_copy(const compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src = dst->src[0];
    thread_local std::vector<float> scratch;
    if (src->type == dst->type && !ggml_is_quantized(src->type) && packed_in_element_order(src) &&
        packed_in_element_order(dst)) {
        int64_t e0, e1;
        split_rows(ggml_nelements(src), params->ith, params->nth, &e0, &e1);
        const size_t es = ggml_type_size(src->type);
        std::memcpy((char *)dst->data + e0 * es, (const char *)src->data + e0 * es, (size_t)(e1 - e0) * es);
        return;
    }
    if (src->ne[0] == dst->ne[0] && ggml_nrows(src) == ggml_nrows(dst)) {
        int64_t r0, r1;
        split_rows(ggml_nrows(src), params->ith, params->nth, &r0, &r1);
        if (copy_transposed(src, dst, r0, r1)) {
            return;
        }
        for (int64_t r = r0; r < r1; ++r) {
            copy_row(src, dst, row_ptr(src, r), (char *)row_ptr(dst, r), scratch);
        }
        return;
    }
    // Different row lengths: plain element types only (checked by supports_copy).
    int64_t e0, e1;
    split_rows(ggml_nelements(src), params->ith, params->nth, &e0, &e1);
    const size_t es = ggml_type_size(src->type);
    for (int64_t e = e0; e < e1; ++e) {
        const char * s = element_ptr(const_cast<struct ggml_tensor *>(src), e);
        char * d = element_ptr(dst, e);
        if (src->type == dst->type) {
            std::memcpy(d, s, es);
        } else {
            store(d, dst->type, load(s, src->type));
        }
    }
}

} // namespace ggml_cpu
