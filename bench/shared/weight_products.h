#pragma once
// An encoder's weight products timed alone: each [in, out] f16 matrix over `rows` inputs on a graph
// of its own, computed without a read-back (an encoder reads back only its output), the best of
// `reps` runs times the number of such products in the encoder.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_options.h"
#include "shared/bench_weights.h"

namespace bench {

struct WeightProduct {
    std::uint64_t in, out, rows, count;
};

inline double weight_product_flops(const std::vector<WeightProduct>& products) {
    double flops = 0;
    for (const WeightProduct& p : products) flops += 2.0 * double(p.in) * double(p.out) * double(p.rows) * double(p.count);
    return flops;
}

inline double weight_products_seconds(const std::vector<WeightProduct>& products, int threads, int reps) {
    using namespace vestral::ggml_runtime;
    auto check = [](const auto& ok) {
        if (!ok) throw std::runtime_error(ok.error().to_string());
    };
    GraphRunnerOptions options;
    options.cpu_threads = static_cast<std::uint64_t>(threads);
    graph_context_bytes_stored(options, 8192);
    GgmlGraphRunner runner = must(init_graph_runner_backend(options));
    BenchWeights weights(runner, products.size());
    std::vector<ggml_tensor*> matrices;
    for (const WeightProduct& p : products) matrices.push_back(weights.matrix(p.in, p.out));
    weights.upload();
    double total = 0;
    for (std::size_t i = 0; i < products.size(); ++i) {
        auto graph = start_graph(runner);
        if (!graph) throw std::runtime_error(graph.error());
        ggml_tensor* x = must(runner_new_tensor_3d_f32(*graph, products[i].in, products[i].rows, 1, "bench_input")).tensor;
        ggml_set_input(x);
        ggml_tensor* y = must(checked_mul_mat(*graph, matrices[i], x, false)).tensor;
        check(mark_side_effect_root(*graph, y));
        const std::vector<float> values(static_cast<std::size_t>(ggml_nelements(x)), 0.01f);
        double best = 1e30;
        for (int r = 0; r < reps; ++r) {
            check(upload_f32_input(*graph, x, values, "bench_input"));
            const auto t0 = std::chrono::steady_clock::now();
            check(compute_side_effect_graph(*graph));
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        total += best * double(products[i].count);
    }
    return total;
}

}  // namespace bench
