// Harness of the op tests: tensors with random contents in one context, strided views, a compute on the
// CPU backend, and element access in double precision (quantised rows dequantised) for the references.
#pragma once

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-ext.h"
#include "ggml.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace ops_test {

using Dims = std::array<int64_t, 4>;

class OpGraph {
  public:
    explicit OpGraph(size_t mem_bytes = 64u << 20, uint32_t seed = 1) : rng_(seed) {
        ctx_.reset(ggml_init({mem_bytes, nullptr, false}));
    }

    ggml_context * ctx() { return ctx_.get(); }
    std::mt19937 & rng() { return rng_; }

    // A tensor of the given type filled with values uniform in [-scale, scale] (quantised types are
    // quantised from such values).
    ggml_tensor * random(enum ggml_type type, Dims ne, float scale = 1.0f) {
        ggml_tensor * t = ggml_new_tensor(ctx(), type, 4, ne.data());
        if (!t) {
            ADD_FAILURE() << "tensor of type " << ggml_type_name(type) << " could not be created";
            return nullptr;
        }
        fill_random(t, scale);
        return t;
    }

    void fill_random(ggml_tensor * t, float scale) {
        std::uniform_real_distribution<float> dist(-scale, scale);
        const int64_t n = ggml_nelements(t);
        std::vector<float> v((size_t)n);
        for (float & x : v) {
            x = dist(rng_);
        }
        fill(t, v);
    }

    // Packed tensor contents from f32 values in element order.
    static void fill(ggml_tensor * t, const std::vector<float> & v) {
        const int64_t n = ggml_nelements(t);
        switch (t->type) {
        case GGML_TYPE_F32:
            std::copy(v.begin(), v.begin() + n, (float *)t->data);
            break;
        case GGML_TYPE_F16:
            ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t *)t->data, n);
            break;
        case GGML_TYPE_BF16:
            ggml_fp32_to_bf16_row(v.data(), (ggml_bf16_t *)t->data, n);
            break;
        case GGML_TYPE_I32:
            for (int64_t i = 0; i < n; ++i) {
                ((int32_t *)t->data)[i] = (int32_t)v[(size_t)i];
            }
            break;
        default:
            ggml_quantize_chunk(t->type, v.data(), t->data, 0, n / t->ne[0], t->ne[0], nullptr);
            break;
        }
    }

    // A view of a larger random tensor: every row padded, so rows are strided.
    ggml_tensor * padded_rows(enum ggml_type type, Dims ne, int64_t pad, float scale = 1.0f) {
        ggml_tensor * big = random(type, {ne[0] + pad * ggml_blck_size(type), ne[1], ne[2], ne[3]}, scale);
        return ggml_view_4d(ctx(), big, ne[0], ne[1], ne[2], ne[3], big->nb[1], big->nb[2], big->nb[3], 0);
    }

    // A permuted view whose dims 0 and 1 are swapped relative to memory (element stride > 1).
    ggml_tensor * transposed(enum ggml_type type, Dims ne, float scale = 1.0f) {
        ggml_tensor * base = random(type, {ne[1], ne[0], ne[2], ne[3]}, scale);
        return ggml_transpose(ctx(), base);
    }

    // Computes the graph of `out` with n_threads on a CPU backend.
    bool compute(ggml_tensor * out, int n_threads = 3) {
        if (!out) {
            return false;
        }
        ggml_cgraph * graph = ggml_new_graph(ctx());
        ggml_build_forward_expand(graph, out);
        // One backend per thread count: starting its threads costs more than most of these graphs.
        if (!backend_ || backend_threads_ != n_threads) {
            backend_.reset(ggml_backend_cpu_init());
            ggml_backend_cpu_set_n_threads(backend_.get(), n_threads);
            backend_threads_ = n_threads;
        }
        return ggml_backend_graph_compute(backend_.get(), graph) == GGML_STATUS_SUCCESS;
    }

  private:
    struct Free {
        void operator()(ggml_context * c) const { ggml_free(c); }
        void operator()(ggml_backend_t b) const { ggml_backend_free(b); }
    };
    std::unique_ptr<ggml_context, Free> ctx_;
    std::unique_ptr<ggml_backend, Free> backend_;
    int backend_threads_ = 0;
    std::mt19937 rng_;
};

// Element (i0, i1, i2, i3) of any tensor as double.
inline double at(const ggml_tensor * t, int64_t i0, int64_t i1 = 0, int64_t i2 = 0, int64_t i3 = 0) {
    const char * row = (const char *)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    switch (t->type) {
    case GGML_TYPE_F32:
        return *(const float *)(row + i0 * t->nb[0]);
    case GGML_TYPE_F16:
        return ggml_fp16_to_fp32(*(const ggml_fp16_t *)(row + i0 * t->nb[0]));
    case GGML_TYPE_BF16:
        return ggml_bf16_to_fp32(*(const ggml_bf16_t *)(row + i0 * t->nb[0]));
    case GGML_TYPE_I32:
        return *(const int32_t *)(row + i0 * t->nb[0]);
    default: {
        std::vector<float> vals((size_t)t->ne[0]);
        ggml_get_type_traits(t->type)->to_float(row, vals.data(), t->ne[0]);
        return vals[(size_t)i0];
    }
    }
}

// All elements in logical order (i0 fastest), quantised rows dequantised once.
inline std::vector<double> values(const ggml_tensor * t) {
    std::vector<double> v;
    v.reserve((size_t)ggml_nelements(t));
    std::vector<float> row((size_t)t->ne[0]);
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                if (ggml_is_quantized(t->type)) {
                    const char * p = (const char *)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                    ggml_get_type_traits(t->type)->to_float(p, row.data(), t->ne[0]);
                    v.insert(v.end(), row.begin(), row.end());
                    continue;
                }
                for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
                    v.push_back(at(t, i0, i1, i2, i3));
                }
            }
        }
    }
    return v;
}

using Reference = std::function<double(int64_t, int64_t, int64_t, int64_t)>;

// Every element of out against the reference: |got - want| <= atol + rtol * |want|. NaN must match NaN.
inline void expect_matches(const ggml_tensor * out, const Reference & ref, double atol, double rtol = 0.0) {
    ASSERT_NE(out, nullptr);
    int failures = 0;
    for (int64_t i3 = 0; i3 < out->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < out->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < out->ne[1]; ++i1) {
                for (int64_t i0 = 0; i0 < out->ne[0]; ++i0) {
                    const double got = at(out, i0, i1, i2, i3);
                    const double want = ref(i0, i1, i2, i3);
                    const bool ok = std::isnan(want) ? std::isnan(got)
                                                     : std::fabs(got - want) <= atol + rtol * std::fabs(want);
                    if (!ok && failures++ < 5) {
                        ADD_FAILURE() << "at [" << i0 << ", " << i1 << ", " << i2 << ", " << i3 << "]: got " << got
                                      << ", want " << want;
                    }
                }
            }
        }
    }
    EXPECT_EQ(failures, 0) << "mismatching elements";
}

inline bool same_dims(const ggml_tensor * t, Dims ne) {
    return t && t->ne[0] == ne[0] && t->ne[1] == ne[1] && t->ne[2] == ne[2] && t->ne[3] == ne[3];
}

} // namespace ops_test
