// vestral-bench-gemv: a decode step's f16 weight products for one token, per shape, beside the read pass.
// Each case is a graph of products of one shape, each with weights of its own (a decoder's layers; about
// 24 MB in all, so waking the workers weighs little), against one activation row, run after a read pass on
// as many threads: the weights come from memory and every product pays its own start and end, as in a step.
// GB/s over the read pass's rate beside it (medians of the pairs) says how near the bus a shape runs.
#include "ggml/cases.h"
#include "ggml/machine.h"
#include "shared/median.h"
#include "shared/thread_counts.h"

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-ext.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Case {
    const char * model;
    int64_t depth, rows; // K, M
    int copies;          // products of the shape in one graph
};

constexpr int64_t GRAPH_BYTES = 24 << 20;

constexpr Case shape(const char * model, int64_t depth, int64_t rows) {
    const int64_t bytes = depth * rows * (int64_t)sizeof(uint16_t);
    return {model, depth, rows, bytes >= GRAPH_BYTES ? 1 : (int)(GRAPH_BYTES / bytes)};
}

// Whisper tiny and base: the vocabulary projection, the attention projections, the feed-forward's two.
constexpr Case CASES[] = {
    shape("tiny", 384, 51865), shape("tiny", 384, 384), shape("tiny", 384, 1536), shape("tiny", 1536, 384),
    shape("base", 512, 51865), shape("base", 512, 512), shape("base", 512, 2048), shape("base", 2048, 512),
};

bench::Built products(const Case & c) {
    const size_t weight_bytes = (size_t)(c.depth * c.rows) * sizeof(ggml_fp16_t) * (size_t)c.copies;
    bench::Built b = bench::context(weight_bytes);
    ggml_context * ctx = b.ctx.get();
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.depth, 1);
    bench::fill(x, 1);
    b.graph = ggml_new_graph(ctx);
    for (int i = 0; i < c.copies; ++i) {
        ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, c.depth, c.rows);
        bench::fill(w, 2 + (uint32_t)i);
        ggml_build_forward_expand(b.graph, ggml_mul_mat(ctx, w, x));
    }
    b.bytes = (double)weight_bytes;
    return b;
}

void run(benchmark::State & state, const Case & c) {
    const int threads = (int)state.range(0);
    static bench::ReadPass read;
    bench::Built b = products(c);
    std::unique_ptr<ggml_backend, decltype(&ggml_backend_free)> backend(ggml_backend_cpu_init(), ggml_backend_free);
    ggml_backend_cpu_set_n_threads(backend.get(), threads);
    if (ggml_backend_graph_compute(backend.get(), b.graph) != GGML_STATUS_SUCCESS) {
        state.SkipWithError("compute failed");
        return;
    }
    std::vector<double> runs, reads;
    for (auto _ : state) {
        reads.push_back(read.seconds(threads)); // leaves none of the weights in cache
        const auto start = std::chrono::steady_clock::now();
        ggml_backend_graph_compute(backend.get(), b.graph);
        runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.SetIterationTime(runs.back());
    }
    const double gbs = b.bytes / bench::median(runs) * 1e-9;
    const double read_gbs = (double)read.bytes() / bench::median(reads) * 1e-9;
    state.counters["MB"] = b.bytes * 1e-6;
    state.counters["us_per_product"] = bench::median(runs) * 1e6 / c.copies;
    state.counters["GB/s"] = gbs;
    state.counters["read_GB/s"] = read_gbs;
    state.counters["read_share"] = gbs / read_gbs;
    state.SetLabel(ggml_cpu_kernel_set());
}

} // namespace

int main(int argc, char ** argv) {
    std::vector<char *> args(argv, argv + argc);
    bench::take_threads_flag(args);
    for (const Case & c : CASES) {
        const std::string name = std::string(c.model) + "/f16_" + std::to_string(c.depth) + "x" + std::to_string(c.rows) +
                                 "_x" + std::to_string(c.copies);
        bench::over_threads(benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State & s) { run(s, c); }), {1, 4, 8})
            ->UseManualTime();
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
