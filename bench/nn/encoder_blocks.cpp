// Encoder blocks at real shapes: a conformer layer (d 512, 8 heads, T 750, Parakeet-like) and a
// SAN-M layer (d 512, 4 heads, T 500, SenseVoice-like), on one thread and on all CPUs. Each case
// also computes, on graphs of their own, the block's weight products alone and its attention products
// alone (plain mul_mat nodes of the same shapes), reports the block's compute time over the weight
// products' and over both, and the weight products' share of the FMA peak measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <vector>

#include "../ggml/machine.h"
#include "shared/bench_weights.h"
#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "nn/conformer.h"
#include "nn/sanm.h"

namespace {

using namespace vestral;
using namespace vestral::ggml_runtime;
using Clock = std::chrono::steady_clock;

using bench::must;

GgmlGraphRunner runner_with(int threads) {
    GraphRunnerOptions options;
    options.cpu_threads = static_cast<uint64_t>(threads);
    graph_context_bytes_stored(options, 8192);
    return must(init_graph_runner_backend(options));
}

using Weights = bench::BenchWeights;

// A graph with its inputs (filled with a constant before timing) and outputs.
struct Built {
    RunnerGraph graph;
    std::vector<ggml_tensor*> inputs;
    std::vector<ggml_tensor*> outputs;
    double flops = 0;  // of the matrix products, counted on the products-alone graph

    // Every input is created with three dimensions; a matrix is the case ne2 = 1. Recording the
    // tensor here is what gets it filled, since compute_ms uploads only what is in inputs.
    ggml_tensor* input(uint64_t ne0, uint64_t ne1, uint64_t ne2 = 1) {
        ggml_tensor* t = must(runner_new_tensor_3d_f32(graph, ne0, ne1, ne2, "bench_input")).tensor;
        ggml_set_input(t);
        inputs.push_back(t);
        return t;
    }
    // Each product becomes an output of its own, so none is left out of the compute. A multiply
    // and an add per element give the factor 2: a 512 x 2048 weight over 750 frames counts 2 * 512
    // * 2048 * 750 = 1.57e9.
    void product(ggml_tensor* a, ggml_tensor* b) {
        outputs.push_back(must(checked_mul_mat(graph, a, b, false)).tensor);
        flops += 2.0 * double(a->ne[0]) * double(a->ne[1]) * double(b->ne[1]) * double(b->ne[2]);
    }
    double compute_ms() {
        for (ggml_tensor* t : inputs) {
            std::vector<float> values(static_cast<size_t>(ggml_nelements(t)), 0.01f);
            if (auto ok = upload_f32_input(graph, t, values, "bench_input"); !ok) throw std::runtime_error(ok.error().to_string());
        }
        std::vector<OutputRequest> requests;
        for (ggml_tensor* t : outputs) requests.push_back({t, static_cast<uint64_t>(ggml_nelements(t))});
        // The clock starts once the inputs are uploaded and the requests built, so neither counts
        // towards the result.
        auto t0 = Clock::now();
        must(compute_graph_outputs_f32(graph, requests));
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
};

Built start(GgmlGraphRunner& runner) { return Built{std::move(*start_graph(runner)), {}, {}}; }

constexpr uint64_t kD = 512, kFfn = 2048;

struct Conformer {
    static constexpr uint64_t T = 750, H = 8, Hd = 64, K = 9;
    nn::ConformerBlockWeights w;
    explicit Conformer(Weights& a) {
        auto v = [&](uint64_t n = kD) { return a.vector(n); };
        auto m = [&](uint64_t in, uint64_t out) { return a.matrix(in, out); };
        // The list fills ConformerBlockWeights by position, and same-shaped neighbours can be
        // swapped without a compile error. The constructor only declares the tensors;
        // encoder_block uploads them afterwards.
        w = {v(), v(), m(kD, kFfn), v(kFfn), m(kFfn, kD), v(), v(), v(), m(kD, kD), v(), m(kD, kD), v(),
             m(kD, kD), v(), m(kD, kD), v(), m(kD, kD), v(), v(), v(), v(), m(kD, 2 * kD), v(2 * kD), v(K * kD),
             v(), m(kD, kD), v(), v(), v(), m(kD, kFfn), v(kFfn), m(kFfn, kD), v(), v(), v()};
    }
    Built block(GgmlGraphRunner& runner) const {
        Built b = start(runner);
        ggml_tensor* x = b.input(kD, T);
        // Relative attention needs a row for each offset between two of the T frames, from -749 to
        // 749, which makes 2 * 750 - 1 = 1499.
        ggml_tensor* p = b.input(kD, 2 * T - 1);
        const nn::ConformerBlockConfig c = nn::relative_shift_block_config(kD, H, Hd, T, K);
        auto out = nn::conformer_block_graph(b.graph, x, p, c, w);
        if (!out) throw std::runtime_error(out.error().error.to_string());
        b.outputs.push_back(out->output);
        return b;
    }
    Built weight_products(GgmlGraphRunner& runner) const {
        // Eleven products: eight over the 512-wide x, two down projections over a 2048-wide input
        // and the position weight over its 1499 rows. Plain inputs stand where the block would use
        // intermediate results, as only the shapes have to match. Together they count 9.83e9
        // floating-point operations.
        Built b = start(runner);
        ggml_tensor* x = b.input(kD, T);
        ggml_tensor* hidden = b.input(kFfn, T);
        for (ggml_tensor* m : {w.ff1_up_weight, w.attn_q_weight, w.attn_k_weight, w.attn_v_weight, w.attn_out_weight,
                               w.conv_pw1_weight, w.conv_pw2_weight, w.ff2_up_weight}) {
            b.product(m, x);
        }
        b.product(w.ff1_down_weight, hidden);
        b.product(w.ff2_down_weight, hidden);
        b.product(w.attn_pos_weight, b.input(kD, 2 * T - 1));
        return b;
    }
    static Built attention_products(GgmlGraphRunner& runner) {
        Built b = start(runner);
        ggml_tensor* q = b.input(Hd, T, H);
        b.product(b.input(Hd, T, H), q);          // content scores
        b.product(b.input(Hd, 2 * T - 1, H), q);  // position scores
        // Here the time axis is the one summed over: values laid out as T x Hd per head against T
        // x T weights give Hd x T per head.
        b.product(b.input(T, Hd, H), b.input(T, T, H));  // context
        return b;
    }
};

struct Sanm {
    static constexpr uint64_t T = 500, H = 4, Hd = 128, K = 11;
    nn::SanmBlockWeights w;
    explicit Sanm(Weights& a) {
        auto v = [&](uint64_t n = kD) { return a.vector(n); };
        w = {v(), v(), a.matrix(kD, 3 * kD), v(3 * kD), a.matrix(kD, kD), v(), v(K * kD),
             v(), v(), a.matrix(kD, kFfn), v(kFfn), a.matrix(kFfn, kD), v()};
    }
    Built block(GgmlGraphRunner& runner) const {
        Built b = start(runner);
        ggml_tensor* x = b.input(kD, T);
        auto out = nn::sanm_block_graph(b.graph, x, {kD, kD, H, Hd, T, K, 1e-5f, false}, w);
        if (!out) throw std::runtime_error(out.error().error.to_string());
        b.outputs.push_back(out->tensor);
        return b;
    }
    Built weight_products(GgmlGraphRunner& runner) const {
        Built b = start(runner);
        ggml_tensor* x = b.input(kD, T);
        // One 512 x 1536 matrix yields query, key and value together, so four products cover the
        // block's weight matrices, 3.15e9 floating-point operations at T = 500.
        for (ggml_tensor* m : {w.qkv_weight, w.out_weight, w.ffn_up_weight}) b.product(m, x);
        b.product(w.ffn_down_weight, b.input(kFfn, T));
        return b;
    }
    static Built attention_products(GgmlGraphRunner& runner) {
        Built b = start(runner);
        b.product(b.input(Hd, T, H), b.input(Hd, T, H));  // scores
        b.product(b.input(T, Hd, H), b.input(T, T, H));    // context
        return b;
    }
};

const bench::Machine& machine() {
    // Measured on the first call and kept for later cases. encoder_block makes that call after its
    // timed loop, so the measurement never falls inside an iteration.
    static const bench::Machine m = bench::measure_machine(true);
    return m;
}

template <class Block>
void encoder_block(benchmark::State& state) {
    // Argument 1 runs on one thread; 0 takes the count from affinity_cpus.
    const int threads = state.range(0) == 0 ? bench::affinity_cpus() : 1;
    GgmlGraphRunner runner = runner_with(threads);
    Weights weights(runner, 64);
    // The block must be constructed before the upload, because its constructor is what adds the
    // tensors to the arena.
    const Block block(weights);
    weights.upload();
    double compute = 0, weights_ms = 0, attention_ms = 0, flops = 0;
    for (auto _ : state) {
        Built b = block.block(runner);
        const double ms = b.compute_ms();
        Built wp = block.weight_products(runner);
        weights_ms += wp.compute_ms();
        // Assigned rather than summed, since the shapes and so the count are the same in each
        // iteration.
        flops = wp.flops;
        Built ap = Block::attention_products(runner);
        attention_ms += ap.compute_ms();
        compute += ms;
        // Only the block's compute is reported as time, in seconds; graph building and the
        // separate products are excluded.
        state.SetIterationTime(ms / 1e3);
    }
    const double n = static_cast<double>(state.iterations());
    // With a single CPU available, the argument 0 case also has threads == 1 and is held against
    // the one-thread peak.
    const double peak = threads == 1 ? machine().fma_gflops_1 : machine().fma_gflops_all;
    state.counters["threads"] = threads;
    state.counters["compute_ms"] = compute / n;
    state.counters["weight_products_ms"] = weights_ms / n;
    state.counters["attention_products_ms"] = attention_ms / n;
    state.counters["over_weight_products"] = compute / weights_ms;
    state.counters["over_all_products"] = compute / (weights_ms + attention_ms);
    // Milliseconds times 1e6 are nanoseconds, and operations per nanosecond are GFLOP/s, the unit
    // of the peak. For the conformer, 9.83e9 operations in a mean of 100 ms give 98.3 GFLOP/s;
    // against a peak of 120 the share is 0.82.
    state.counters["weight_products_fma_share"] = flops / (weights_ms / n * 1e6) / peak;
}

BENCHMARK(encoder_block<Conformer>)->Name("conformer_d512_T750")->ArgName("one_thread")->Arg(1)->Arg(0)
    ->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(encoder_block<Sanm>)->Name("sanm_d512_T500")->ArgName("one_thread")->Arg(1)->Arg(0)
    ->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
