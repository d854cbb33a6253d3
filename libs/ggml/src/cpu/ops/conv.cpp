// im2col (the columns a convolution's matrix product reads) and the direct depthwise 2-D convolution.
#include "../cpu-impl.h"
#include "../simd/kernels.h"
#include "tensor_rows.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace ggml_cpu {

namespace {

struct ConvParams {
    int s0, s1, p0, p1, d0, d1;
};

ConvParams conv_params(const struct ggml_tensor * dst) {
    const int32_t * p = dst->op_params;
    return {p[0], p[1], p[2], p[3], p[4], p[5]};
}

float load_kernel(const struct ggml_tensor * k, const char * p) {
    return k->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(*(const ggml_fp16_t *)p) : *(const float *)p;
}

} // namespace

bool supports_conv(const struct ggml_tensor * dst) {
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    if (!a || !b || b->type != GGML_TYPE_F32) {
        return false;
    }
    if (dst->op == GGML_OP_IM2COL) {
        return (dst->type == GGML_TYPE_F32 || dst->type == GGML_TYPE_F16) && dst->nb[0] == ggml_type_size(dst->type);
    }
    return (a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16) && dst->type == GGML_TYPE_F32 &&
           (dst->nb[0] == sizeof(float) || (ggml_internal::conv_dw_channels_adjacent(dst) &&
                                             ggml_internal::conv_dw_channels_adjacent(b)));
}

// Runs of up to CHUNK output rows that share (oh, n) are built together. With unit stride, where every tap of
// the run reads inside its input row, column e of the run is input row data from one start on: the run is
// those columns transposed, done by the register transposes of interleave_rows. Elsewhere one kernel tap at a
// time: the tap's inputs for consecutive rows are consecutive input columns, so the inner loop is a plain
// strided copy.
void forward_im2col(const compute_params * params, struct ggml_tensor * dst) {
    constexpr int64_t CHUNK = 16;
    const struct ggml_tensor * a = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const ConvParams cp = conv_params(dst);
    const bool is_2d = dst->op_params[6] != 0;
    const int64_t kw = a->ne[0], kh = is_2d ? a->ne[1] : 1, ic = is_2d ? a->ne[2] : a->ne[1];
    const int64_t ne0 = dst->ne[0], ow_n = dst->ne[1], iw_n = b->ne[0];
    const int64_t nb0 = (int64_t)b->nb[0];
    const bool unit_stride = cp.s0 == 1 && nb0 == (int64_t)sizeof(float);
    const bool f16 = dst->type == GGML_TYPE_F16;
    const KernelTable & k = kernels();
    thread_local std::vector<float> cols, zeros;
    thread_local std::vector<const float *> starts;
    cols.resize((size_t)(CHUNK * ne0));
    zeros.assign((size_t)CHUNK, 0.0f);
    starts.resize((size_t)ne0);
    int64_t r0, r1;
    split_rows(ggml_nrows(dst), params->ith, params->nth, &r0, &r1);
    for (int64_t r = r0; r < r1;) {
        const int64_t ow0 = r % ow_n;
        const int64_t cnt = std::min({r1 - r, ow_n - ow0, CHUNK});
        const int64_t oh = is_2d ? (r / ow_n) % dst->ne[2] : 0;
        const int64_t n = is_2d ? r / (ow_n * dst->ne[2]) : (r / ow_n) % dst->ne[2];
        // Input columns the run reads: from its first row's first tap to its last row's last tap.
        const bool inside = unit_stride && ow0 - cp.p0 >= 0 && ow0 + cnt - 1 + (kw - 1) * cp.d0 - cp.p0 < iw_n;
        for (int64_t c = 0; c < ic; ++c) {
            for (int64_t y = 0; y < kh; ++y) {
                float * e0 = cols.data() + (c * kh + y) * kw;
                const int64_t ih = oh * cp.s1 + y * cp.d1 - cp.p1;
                const bool row_inside = !is_2d || (ih >= 0 && ih < b->ne[1]);
                const char * src = row_inside ? (is_2d ? row_at(b, ih, c, n) : row_at(b, c, n, 0)) : nullptr;
                for (int64_t x = 0; x < kw; ++x) {
                    // Input column of row i: off + i * s0; rows [lo, hi) read inside the input row.
                    const int64_t off = ow0 * cp.s0 + x * cp.d0 - cp.p0;
                    if (inside) {
                        starts[(size_t)((c * kh + y) * kw + x)] = row_inside ? (const float *)src + off : zeros.data();
                        continue;
                    }
                    float * e = e0 + x;
                    int64_t lo = off < 0 ? (-off + cp.s0 - 1) / cp.s0 : 0;
                    int64_t hi = iw_n - off <= 0 ? 0 : (iw_n - off + cp.s0 - 1) / cp.s0;
                    if (!row_inside) {
                        lo = hi = 0;
                    }
                    lo = std::min(lo, cnt);
                    hi = std::clamp(hi, lo, cnt);
                    for (int64_t i = 0; i < lo; ++i) {
                        e[i * ne0] = 0.0f;
                    }
                    if (hi > lo && unit_stride) {
                        const float * in = (const float *)src + (off + lo);
                        for (int64_t i = lo; i < hi; ++i) {
                            e[i * ne0] = in[i - lo];
                        }
                    } else {
                        for (int64_t i = lo; i < hi; ++i) {
                            e[i * ne0] = *(const float *)(src + (off + i * cp.s0) * nb0);
                        }
                    }
                    for (int64_t i = hi; i < cnt; ++i) {
                        e[i * ne0] = 0.0f;
                    }
                }
            }
        }
        if (inside) {
            k.interleave_rows(starts.data(), (int)ne0, cnt, cols.data());
        }
        for (int64_t i = 0; i < cnt; ++i) {
            char * out = row_of(dst, r + i);
            const float * col = cols.data() + i * ne0;
            if (f16) {
                k.fp32_to_fp16(col, (ggml_fp16_t *)out, ne0);
            } else {
                std::copy(col, col + ne0, (float *)out);
            }
        }
        r += cnt;
    }
}

namespace {

// Input and result with their channels adjacent: vectors run along the channels. Each output sums its
// taps' products in the order of the row path's general case below (rows of taps, then the taps of a row,
// those outside the input skipped), so outside its unit-stride interior case the bits are the same.
void conv_2d_dw_channels(const compute_params * params, struct ggml_tensor * dst, const ConvParams & cp) {
    const struct ggml_tensor * k = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const int64_t kw = k->ne[0], kh = k->ne[1], C = dst->ne[2], w = b->ne[0], h = b->ne[1];
    const int64_t ow_n = dst->ne[0], oh_n = dst->ne[1];
    thread_local std::vector<float> taps; // [tap][channel]
    taps.resize((size_t)(kw * kh * C));
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t y = 0; y < kh; ++y) {
            const char * krow = row_at(k, y, 0, c);
            for (int64_t x = 0; x < kw; ++x) {
                taps[(size_t)((y * kw + x) * C + c)] = load_kernel(k, krow + x * (int64_t)k->nb[0]);
            }
        }
    }
    int64_t p0, p1;
    split_rows(ow_n * oh_n * dst->ne[3], params->ith, params->nth, &p0, &p1);
    for (int64_t pixel = p0; pixel < p1; ++pixel) {
        const int64_t ox = pixel % ow_n, oy = pixel / ow_n % oh_n, n = pixel / (ow_n * oh_n);
        auto * out = (float *)((char *)dst->data + ox * dst->nb[0] + oy * dst->nb[1] + n * dst->nb[3]);
        for (int64_t c = 0; c < C; ++c) {
            out[c] = 0.0f;
        }
        for (int64_t y = 0; y < kh; ++y) {
            const int64_t ih = oy * cp.s1 + y * cp.d1 - cp.p1;
            if (ih < 0 || ih >= h) {
                continue;
            }
            for (int64_t x = 0; x < kw; ++x) {
                const int64_t iw = ox * cp.s0 + x * cp.d0 - cp.p0;
                if (iw < 0 || iw >= w) {
                    continue;
                }
                const auto * in = (const float *)((const char *)b->data + iw * b->nb[0] + ih * b->nb[1] + n * b->nb[3]);
                const float * t = taps.data() + (y * kw + x) * C;
                for (int64_t c = 0; c < C; ++c) {
                    out[c] += t[c] * in[c];
                }
            }
        }
    }
}

// Padding or strides (a feature map's same-size filter, a subsampling's halving): each plane copied once into
// zero-bordered images, one per phase of the strides (the padded rows s1 apart and columns s0 apart from one
// start), whose rows lie Q apart, with the outputs Q apart too, so that each tap is one multiply-add along the
// whole plane at a fixed offset in one image, not runs of a row's length with their bounds per tap and row (a
// subsampling's rows of 20 outputs took 3 GFLOP/s that way). The taps add in the order the channels form
// adds them, the border's products adding zeros. Taps that reach only the border for every output (most of a
// long filter over short rows, as chunks of a few frames each are) are skipped, as the channels form skips
// them. Outputs go in blocks held in registers over all taps (one load, multiply and add per tap, no store),
// each summing its taps in the same order from zero. Separate multiplies and adds, as the scalar sums round.
typedef float dw_vec __attribute__((vector_size(16)));
typedef int dw_lanes __attribute__((vector_size(16)));
constexpr int DW_LANES = 4, DW_BLOCK = 8;

void conv_2d_dw_image(const compute_params * params, struct ggml_tensor * dst, const ConvParams & cp) {
    const struct ggml_tensor * k = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const int64_t kw = k->ne[0], kh = k->ne[1], w = b->ne[0], h = b->ne[1];
    const int64_t ow_n = dst->ne[0], oh_n = dst->ne[1], s0 = cp.s0, s1 = cp.s1;
    // Padded column x lies in column phase x % s0 at x / s0, padded row y in row phase y % s1 at y / s1.
    const int64_t Q = ow_n + (kw - 1) * cp.d0 / s0, R = oh_n + (kh - 1) * cp.d1 / s1;
    const int64_t phase = R * Q;
    const int64_t last = (oh_n - 1) * Q + ow_n; // one past the last output used, in an image's indices
    thread_local std::vector<float> image, out;
    thread_local std::vector<std::pair<float, int64_t>> taps; // value, offset in the images
    // Per column phase: its first input column, where that column goes in an image row and the columns it takes.
    struct Phase {
        int64_t first, at, count;
    };
    thread_local std::vector<Phase> phases;
    phases.clear();
    for (int64_t px = 0; px < s0; ++px) {
        const int64_t first = ((px - cp.p0) % s0 + s0) % s0, at = (first + cp.p0) / s0;
        phases.push_back({first, px * phase + at, std::max<int64_t>(0, std::min((w - first + s0 - 1) / s0, Q - at))});
    }
    image.assign((size_t)(s0 * s1 * phase), 0.0f);
    out.resize((size_t)last);
    const int64_t nb0 = (int64_t)b->nb[0];
    int64_t p0, p1;
    split_rows(dst->ne[2] * dst->ne[3], params->ith, params->nth, &p0, &p1);
    for (int64_t plane = p0; plane < p1; ++plane) {
        const int64_t c = plane % dst->ne[2], n = plane / dst->ne[2];
        for (int64_t ih = 0; ih < h && (ih + cp.p1) / s1 < R; ++ih) { // rows past R no tap reads
            const int64_t y = ih + cp.p1;
            const char * src = row_at(b, ih, c, n);
            float * row = image.data() + y % s1 * s0 * phase + y / s1 * Q; // the border around stays zero
            // A halving's row split into its two phases four pairs at a time (a copy per value took most of the
            // convolution's time), the rest one value at a time.
            int64_t split = 0;
            if (s0 == 2 && nb0 == (int64_t)sizeof(float)) {
                const Phase & even = phases[phases[0].first == 0 ? 0 : 1], & odd = phases[phases[0].first == 0 ? 1 : 0];
                const int64_t end = std::min({even.count, odd.count, w / 2});
                for (const auto * x = (const float *)src; split + DW_LANES <= end; split += DW_LANES) {
                    dw_vec lo, hi;
                    std::memcpy(&lo, x + 2 * split, sizeof(lo));
                    std::memcpy(&hi, x + 2 * split + DW_LANES, sizeof(hi));
                    const dw_vec e = __builtin_shuffle(lo, hi, dw_lanes{0, 2, 4, 6});
                    const dw_vec o = __builtin_shuffle(lo, hi, dw_lanes{1, 3, 5, 7});
                    std::memcpy(row + even.at + split, &e, sizeof(e));
                    std::memcpy(row + odd.at + split, &o, sizeof(o));
                }
            }
            for (const Phase & f : phases) {
                float * to = row + f.at;
                if (s0 == 1 && nb0 == (int64_t)sizeof(float)) {
                    std::memcpy(to, src, (size_t)f.count * sizeof(float));
                    continue;
                }
                const char * from = src + f.first * nb0;
                for (int64_t j = split; j < f.count; ++j) {
                    to[j] = *(const float *)(from + j * s0 * nb0);
                }
            }
        }
        taps.clear();
        for (int64_t y = 0; y < kh; ++y) {
            const int64_t dy = y * cp.d1 - cp.p1; // input row of output row 0
            if (dy >= h || (oh_n - 1) * s1 + dy < 0) {
                continue;
            }
            const char * krow = row_at(k, y, 0, c);
            for (int64_t x = 0; x < kw; ++x) {
                const int64_t dx = x * cp.d0 - cp.p0;
                if (dx >= w || (ow_n - 1) * s0 + dx < 0) {
                    continue;
                }
                const int64_t py = y * cp.d1, px = x * cp.d0;
                taps.emplace_back(load_kernel(k, krow + x * (int64_t)k->nb[0]),
                                  (py % s1 * s0 + px % s0) * phase + py / s1 * Q + px / s0);
            }
        }
        const float * in = image.data();
        float * o = out.data();
        int64_t j = 0;
        for (; j + DW_BLOCK * DW_LANES <= last; j += DW_BLOCK * DW_LANES) {
            dw_vec acc[DW_BLOCK] = {};
            for (const auto & [t, off] : taps) {
                const dw_vec tv = dw_vec{} + t;
                for (int q = 0; q < DW_BLOCK; ++q) {
                    dw_vec x;
                    std::memcpy(&x, in + off + j + q * DW_LANES, sizeof(x));
                    acc[q] += tv * x;
                }
            }
            std::memcpy(o + j, acc, sizeof(acc));
        }
        for (; j < last; ++j) {
            float acc = 0.0f;
            for (const auto & [t, off] : taps) {
                acc += t * in[off + j];
            }
            o[j] = acc;
        }
        for (int64_t oh = 0; oh < oh_n; ++oh) {
            std::copy_n(out.data() + oh * Q, ow_n, (float *)row_at(dst, oh, c, n));
        }
    }
}

} // namespace

void forward_conv_2d_dw(const compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * k = dst->src[0];
    const struct ggml_tensor * b = dst->src[1];
    const ConvParams cp = conv_params(dst);
    if (dst->nb[0] != sizeof(float)) {
        conv_2d_dw_channels(params, dst, cp);
        return;
    }
    // Below, unit stride without padding along the rows (causal time filters): every tap reads inside the row.
    if (cp.s0 != 1 || cp.p0 != 0 || (cp.s1 == 1 && cp.p1 > 0)) {
        conv_2d_dw_image(params, dst, cp);
        return;
    }
    const int64_t kw = k->ne[0], kh = k->ne[1], w = b->ne[0], h = b->ne[1];
    const int64_t ow_n = dst->ne[0];
    thread_local std::vector<float> taps, in;
    taps.resize((size_t)(kw * kh));
    in.resize((size_t)w);
    int64_t p0, p1;
    split_rows(dst->ne[2] * dst->ne[3], params->ith, params->nth, &p0, &p1);
    for (int64_t plane = p0; plane < p1; ++plane) {
        const int64_t c = plane % dst->ne[2], n = plane / dst->ne[2];
        for (int64_t y = 0; y < kh; ++y) {
            const char * krow = row_at(k, y, 0, c);
            for (int64_t x = 0; x < kw; ++x) {
                taps[(size_t)(y * kw + x)] = load_kernel(k, krow + x * (int64_t)k->nb[0]);
            }
        }
        for (int64_t oh = 0; oh < dst->ne[1]; ++oh) {
            auto * out = (float *)row_at(dst, oh, c, n);
            for (int64_t i = 0; i < ow_n; ++i) {
                out[i] = 0.0f;
            }
            for (int64_t y = 0; y < kh; ++y) {
                const int64_t ih = oh * cp.s1 + y * cp.d1 - cp.p1;
                if (ih < 0 || ih >= h) {
                    continue;
                }
                const char * src = row_at(b, ih, c, n);
                for (int64_t i = 0; i < w; ++i) {
                    in[(size_t)i] = *(const float *)(src + i * (int64_t)b->nb[0]);
                }
                // Vectors run along the longer side: a few outputs are each one dot product over the taps, many
                // are one weighted sum of shifted rows.
                const float * row_taps = taps.data() + y * kw;
                if (ow_n < kw && cp.d0 == 1) {
                    for (int64_t i = 0; i < ow_n; ++i) {
                        out[i] += kernels().dot_f32(row_taps, in.data() + i, kw);
                    }
                } else {
                    kernels().value_sum_f32(row_taps, kw, in.data(), (size_t)cp.d0 * sizeof(float), ow_n, out, {}, {});
                }
            }
        }
    }
}

} // namespace ggml_cpu
