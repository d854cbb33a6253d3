// Shared helpers of the runtime tests: owning handles and a small two-layer model.
#pragma once

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace ggml_test {

// Runs one small computation two ways so that tests can compare the results. The TwoLayerModel
// constructor fills host vectors from fixed seeds and uploads the weights to a backend buffer;
// build() then records the computation as a ggml graph over those weights, while reference()
// evaluates it from the host vectors. build() records metadata only, so a caller allocates the
// graph and copies x_v into its x before computing, then measures y with max_abs_diff. The
// deleters tie each ggml handle to a unique_ptr.
struct ContextDeleter {
    void operator()(ggml_context * ctx) const { ggml_free(ctx); }
};
struct BackendDeleter {
    void operator()(ggml_backend * b) const { ggml_backend_free(b); }
};
struct BufferDeleter {
    void operator()(ggml_backend_buffer * b) const { ggml_backend_buffer_free(b); }
};
using Context = std::unique_ptr<ggml_context, ContextDeleter>;
using Backend = std::unique_ptr<ggml_backend, BackendDeleter>;
using Buffer = std::unique_ptr<ggml_backend_buffer, BufferDeleter>;

inline std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float & x : v) {
        x = dist(rng);
    }
    return v;
}

// y = W2 * (h * h) with h = W1 * x + b1; x is [K, N], W1 [K, H], W2 [H, O] (ggml order: ne0 first).
struct TwoLayerModel {
    // All four sizes differ, so swapped dimensions give a wrong shape instead of passing
    // unnoticed.
    static constexpr int64_t K = 48, H = 40, N = 6, O = 24;

    // Owns the structs that w1, b1 and w2 point to. Members are destroyed in reverse order, so the
    // buffer goes before this context.
    Context weights_ctx;
    Buffer weights_buffer;
    ggml_tensor * w1 = nullptr;
    ggml_tensor * b1 = nullptr;
    ggml_tensor * w2 = nullptr;
    std::vector<float> w1_v, b1_v, w2_v, x_v;

    // Weights live in a buffer of the given type.
    explicit TwoLayerModel(ggml_backend_buffer_type_t buft) {
        // The true flag is no_alloc: the context holds tensor metadata only, and the data gets its
        // memory from the buffer below.
        weights_ctx.reset(ggml_init({8 * ggml_tensor_overhead(), nullptr, true}));
        w1 = ggml_new_tensor_2d(weights_ctx.get(), GGML_TYPE_F32, K, H);
        b1 = ggml_new_tensor_1d(weights_ctx.get(), GGML_TYPE_F32, H);
        w2 = ggml_new_tensor_2d(weights_ctx.get(), GGML_TYPE_F32, H, O);
        ggml_set_name(w1, "w1");
        ggml_set_name(b1, "b1");
        ggml_set_name(w2, "w2");
        // Places every tensor created in the context so far, so it has to follow the three
        // creations and precede the uploads.
        weights_buffer.reset(ggml_backend_alloc_ctx_tensors_from_buft(weights_ctx.get(), buft));
        ggml_backend_buffer_set_usage(weights_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        w1_v = random_values(K * H, 1);
        b1_v = random_values(H, 2);
        w2_v = random_values(H * O, 3);
        x_v = random_values(K * N, 4);
        ggml_backend_tensor_set(w1, w1_v.data(), 0, w1_v.size() * 4);
        ggml_backend_tensor_set(b1, b1_v.data(), 0, b1_v.size() * 4);
        ggml_backend_tensor_set(w2, w2_v.data(), 0, w2_v.size() * 4);
    }

    // Owns x, y and the graph through ctx, but its nodes also point at the model's weights, so the
    // model must outlive it.
    struct Graph {
        Context ctx;
        ggml_cgraph * graph;
        ggml_tensor * x;
        ggml_tensor * y;
    };

    Graph build() const {
        Graph g;
        // ggml_new_graph draws from this same context, hence the graph overhead on top of the
        // tensors.
        g.ctx.reset(ggml_init({32 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true}));
        g.x = ggml_new_tensor_2d(g.ctx.get(), GGML_TYPE_F32, K, N);
        ggml_set_name(g.x, "x");
        ggml_set_input(g.x);
        // [48, 40] times [48, 6] gives [40, 6]; b1 with its 40 values is broadcast over the 6
        // columns.
        ggml_tensor * h = ggml_add(g.ctx.get(), ggml_mul_mat(g.ctx.get(), w1, g.x), b1);
        h = ggml_mul(g.ctx.get(), h, h);
        // A transpose round trip exercises views and a strided copy.
        h = ggml_cont(g.ctx.get(), ggml_transpose(g.ctx.get(), ggml_cont(g.ctx.get(), ggml_transpose(g.ctx.get(), h))));
        g.y = ggml_mul_mat(g.ctx.get(), w2, h);
        ggml_set_name(g.y, "y");
        ggml_set_output(g.y);
        g.graph = ggml_new_graph(g.ctx.get());
        ggml_build_forward_expand(g.graph, g.y);
        return g;
    }

    // Plain scalar reference in double precision.
    std::vector<float> reference() const {
        std::vector<float> y((size_t)(O * N));
        for (int64_t n = 0; n < N; ++n) {
            std::vector<double> h((size_t)H);
            for (int64_t j = 0; j < H; ++j) {
                double acc = b1_v[(size_t)j];
                for (int64_t k = 0; k < K; ++k) {
                    // ne0 varies fastest, so row j of W1 starts at j * K: j = 2, k = 3 reads
                    // element 99.
                    acc += (double)w1_v[(size_t)(j * K + k)] * x_v[(size_t)(n * K + k)];
                }
                h[(size_t)j] = acc * acc;
            }
            for (int64_t o = 0; o < O; ++o) {
                double acc = 0;
                for (int64_t j = 0; j < H; ++j) {
                    acc += (double)w2_v[(size_t)(o * H + j)] * h[(size_t)j];
                }
                y[(size_t)(n * O + o)] = (float)acc;
            }
        }
        return y;
    }
};

// A parameterised test's name from its description: letters and digits, the rest as '_'.
inline std::string test_name(const char * what) {
    std::string name;
    for (const char * p = what; *p; ++p) {
        // The cast matters because isalnum is undefined for negative char values. "q4 K-x" becomes
        // "q4_K_x".
        name += std::isalnum((unsigned char)*p) ? *p : '_';
    }
    return name;
}

// Vectors of different length give infinity, so a tolerance check fails; two empty ones give 0.
inline double max_abs_diff(const std::vector<float> & a, const std::vector<float> & b) {
    double m = a.size() == b.size() ? 0.0 : INFINITY;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        m = std::max(m, (double)std::fabs(a[i] - b[i]));
    }
    return m;
}

} // namespace ggml_test
