// vestral-bench-ggml: GEMM, GEMV, row-wise ops, flash attention (and one token's), conv_1d and a decoder step at the
// families' shapes, on one thread and on all CPUs of the process's affinity mask. Counters: GFLOPS, peak%
// (share of the FMA peak measured in this run with the widest kernel set, for that many threads) and, for
// the bandwidth-bound cases, GB/s and bw% (share of the read bandwidth measured in this run: one thread's,
// or all threads' for the all-thread cases). The label names the kernel set the runtime ran.
// Where OpenBLAS is installed, vs_openblas_* run the f32 GEMM and GEMV shapes through ours and OpenBLAS in
// the same iterations and give ours/openblas, the ratio of the best times (below 1: ours is faster).
// decoder_step_*: weights% is the time to read the step's weights and caches at the measured bandwidth
// over the step's time; outside_kernels% the time of a graph of as many one-value nodes over the step's.
// Full run: vestral-bench-ggml; add --smoke for short measurements of the machine.
#include "cases.h"
#include "machine.h"
#if VESTRAL_BENCH_OPENBLAS
#include "openblas_ref.h"
#endif

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-ext.h"
#include "ggml.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using bench::Built;

bench::Machine g_machine;

// x [K, N] times weights [K, M] of the given type.
Built matmul(enum ggml_type type, int64_t N, int64_t K, int64_t M) {
    Built b = bench::context(ggml_row_size(type, K) * (size_t)M + (size_t)(K + M) * (size_t)N * 4);
    ggml_tensor * w = ggml_new_tensor_2d(b.ctx.get(), type, K, M);
    ggml_tensor * x = ggml_new_tensor_2d(b.ctx.get(), GGML_TYPE_F32, K, N);
    bench::fill(w, 1);
    bench::fill(x, 2);
    bench::finish(b, ggml_mul_mat(b.ctx.get(), w, x));
    b.flops = 2.0 * (double)N * (double)K * (double)M;
    b.bytes = (double)ggml_nbytes(w);
    return b;
}

// One activation row against enough distinct weight copies (one graph, like a decoder's layers) that
// the weights come from memory, not from cache.
Built gemv(enum ggml_type type, int64_t K, int64_t M) {
    const size_t w_bytes = ggml_row_size(type, K) * (size_t)M;
    const int copies = (int)std::max<size_t>(1, ((size_t)96 << 20) / w_bytes);
    Built b = bench::context(w_bytes * (size_t)copies + (size_t)copies * (size_t)M * 4 + (size_t)K * 4);
    ggml_tensor * x = ggml_new_tensor_2d(b.ctx.get(), GGML_TYPE_F32, K, 1);
    bench::fill(x, 2);
    b.graph = ggml_new_graph_custom(b.ctx.get(), (size_t)copies * 2 + 16, false);
    ggml_tensor * first = nullptr;
    for (int i = 0; i < copies; ++i) {
        ggml_tensor * w = ggml_new_tensor_2d(b.ctx.get(), type, K, M);
        if (first) {
            std::memcpy(w->data, first->data, w_bytes);
        } else {
            bench::fill(w, 1);
            first = w;
        }
        ggml_build_forward_expand(b.graph, ggml_mul_mat(b.ctx.get(), w, x));
    }
    b.flops = 2.0 * (double)K * (double)M * copies;
    b.bytes = (double)w_bytes * copies;
    return b;
}

constexpr int64_t ATTN_T = 1500, ATTN_D = 64, ATTN_H = 6;

double attention_flops() {
    return 4.0 * ATTN_T * ATTN_T * ATTN_D * ATTN_H;
}

Built flash_attn(enum ggml_type kv) {
    Built b = bench::context((size_t)ATTN_T * ATTN_D * ATTN_H * 4 * 4);
    ggml_tensor * q = ggml_new_tensor_3d(b.ctx.get(), GGML_TYPE_F32, ATTN_D, ATTN_T, ATTN_H);
    ggml_tensor * k = ggml_new_tensor_3d(b.ctx.get(), kv, ATTN_D, ATTN_T, ATTN_H);
    ggml_tensor * v = ggml_new_tensor_3d(b.ctx.get(), kv, ATTN_D, ATTN_T, ATTN_H);
    bench::fill(q, 1);
    bench::fill(k, 2);
    bench::fill(v, 3);
    bench::finish(b, ggml_flash_attn_ext(b.ctx.get(), q, k, v, nullptr, 0.125f, 0.0f, 0.0f));
    b.flops = attention_flops();
    return b;
}

constexpr int64_t DECODE_HEADS = 8;

// One token's query over `keys` cached positions of 8 heads of 64, the cache laid out as the decoder keeps it
// (a position's heads side by side, so a head's rows lie 1 KB apart for f16), in enough distinct caches (one
// graph, like a decoder's layers) that they come from memory. bytes: the keys and values read.
Built decode_attn(enum ggml_type kv, int64_t keys) {
    const int64_t width = ATTN_D * DECODE_HEADS;
    const size_t cache_bytes = ggml_row_size(kv, width) * (size_t)keys;
    const int copies = (int)std::max<size_t>(1, ((size_t)96 << 20) / (2 * cache_bytes));
    Built b = bench::context((2 * cache_bytes + (size_t)width * 8) * (size_t)copies);
    ggml_context * ctx = b.ctx.get();
    ggml_tensor * q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ATTN_D, 1, DECODE_HEADS);
    bench::fill(q, 1);
    b.graph = ggml_new_graph_custom(ctx, (size_t)copies * 8 + 16, false);
    const ggml_tensor * first[2] = {};
    for (int i = 0; i < copies; ++i) {
        ggml_tensor * heads[2];
        for (int t = 0; t < 2; ++t) {
            ggml_tensor * cache = ggml_new_tensor_2d(ctx, kv, width, keys);
            if (first[t]) {
                std::memcpy(cache->data, first[t]->data, cache_bytes);
            } else {
                bench::fill(cache, 2 + t);
                first[t] = cache;
            }
            heads[t] = ggml_view_3d(ctx, cache, ATTN_D, keys, DECODE_HEADS, cache->nb[1], ggml_row_size(kv, ATTN_D), 0);
        }
        ggml_build_forward_expand(b.graph,
                                  ggml_flash_attn_ext(ctx, q, heads[0], heads[1], nullptr, 0.125f, 0.0f, 0.0f));
    }
    b.bytes = 2.0 * (double)cache_bytes * copies;
    return b;
}

// The same products as plain matrix products (scores, then scores times values), no softmax.
Built attention_as_gemm() {
    Built b = bench::context((size_t)ATTN_T * ATTN_T * ATTN_H * 4 + (size_t)ATTN_T * ATTN_D * ATTN_H * 4 * 4);
    ggml_tensor * q = ggml_new_tensor_3d(b.ctx.get(), GGML_TYPE_F32, ATTN_D, ATTN_T, ATTN_H);
    ggml_tensor * k = ggml_new_tensor_3d(b.ctx.get(), GGML_TYPE_F32, ATTN_D, ATTN_T, ATTN_H);
    ggml_tensor * vt = ggml_new_tensor_3d(b.ctx.get(), GGML_TYPE_F32, ATTN_T, ATTN_D, ATTN_H);
    bench::fill(q, 1);
    bench::fill(k, 2);
    bench::fill(vt, 3);
    ggml_tensor * kq = ggml_mul_mat(b.ctx.get(), k, q);
    bench::finish(b, ggml_mul_mat(b.ctx.get(), vt, kq));
    b.flops = attention_flops();
    return b;
}

// Whisper's first convolution: 80 mel bins over 3000 frames to 384 channels, kernel 3, f16 weights.
Built conv_1d() {
    Built b =
        bench::context((size_t)3000 * 80 * 4 + (size_t)3000 * 240 * 2 + (size_t)3000 * 384 * 4 + 3 * 80 * 384 * 2);
    ggml_tensor * w = ggml_new_tensor_3d(b.ctx.get(), GGML_TYPE_F16, 3, 80, 384);
    ggml_tensor * x = ggml_new_tensor_2d(b.ctx.get(), GGML_TYPE_F32, 3000, 80);
    bench::fill(w, 1);
    bench::fill(x, 2);
    bench::finish(b, ggml_conv_1d(b.ctx.get(), w, x, 1, 1, 1));
    b.flops = 2.0 * 3000 * 384 * 240;
    return b;
}

using Backend = std::unique_ptr<ggml_backend, decltype(&ggml_backend_free)>;

Backend cpu_backend(int threads) {
    Backend backend(ggml_backend_cpu_init(), ggml_backend_free);
    ggml_backend_cpu_set_n_threads(backend.get(), threads);
    return backend;
}

double peak_gflops(int threads) {
    return threads == 1 ? g_machine.fma_gflops_1 : g_machine.fma_gflops_all * threads / g_machine.threads;
}

double bandwidth_gbs(int threads) {
    return threads == 1 ? g_machine.read_gbs_1 : g_machine.read_gbs_all;
}

// Seconds per run of the graph over the benchmark's iterations.
double time_runs(benchmark::State & state, ggml_backend_t backend, ggml_cgraph * graph) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ggml_backend_graph_compute(backend, graph);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
           (double)state.iterations();
}

void run(benchmark::State & state, const std::function<Built()> & build, bool bandwidth) {
    const int threads = (int)state.range(0);
    Built b = build();
    Backend backend = cpu_backend(threads);
    if (ggml_backend_graph_compute(backend.get(), b.graph) != GGML_STATUS_SUCCESS) {
        state.SkipWithError("compute failed");
        return;
    }
    const double seconds = time_runs(state, backend.get(), b.graph);
    state.SetLabel(ggml_cpu_kernel_set());
    if (b.flops > 0) {
        const double gflops = b.flops / seconds * 1e-9;
        state.counters["GFLOPS"] = gflops;
        state.counters["peak%"] = 100.0 * gflops / peak_gflops(threads);
    }
    if (bandwidth) {
        state.counters["GB/s"] = b.bytes / seconds * 1e-9;
        state.counters["bw%"] = 100.0 * (b.bytes / seconds * 1e-9) / bandwidth_gbs(threads);
    }
}

void run_decoder_step(benchmark::State & state, enum ggml_type wt) {
    const int threads = (int)state.range(0);
    Built step = bench::decoder_step(wt);
    Built trivial = bench::dispatch_only(ggml_graph_n_nodes(step.graph));
    Backend backend = cpu_backend(threads);
    if (ggml_backend_graph_compute(backend.get(), step.graph) != GGML_STATUS_SUCCESS ||
        ggml_backend_graph_compute(backend.get(), trivial.graph) != GGML_STATUS_SUCCESS) {
        state.SkipWithError("compute failed");
        return;
    }
    const double seconds = time_runs(state, backend.get(), step.graph);
    double dispatch = INFINITY;
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ggml_backend_graph_compute(backend.get(), trivial.graph);
        dispatch = std::min(dispatch, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetLabel(ggml_cpu_kernel_set());
    state.counters["GB/s"] = step.bytes / seconds * 1e-9;
    state.counters["weights%"] = 100.0 * (step.bytes / seconds * 1e-9) / bandwidth_gbs(threads);
    state.counters["outside_kernels%"] = 100.0 * dispatch / seconds;
    state.counters["nodes"] = ggml_graph_n_nodes(step.graph);
}

#if VESTRAL_BENCH_OPENBLAS
double seconds_of(const std::function<void()> & f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void openblas_product(const float * x, const float * w, float * out, int64_t N, int64_t K, int64_t M, int threads) {
    if (N == 1) {
        bench::openblas_sgemv(x, w, out, K, M, threads);
    } else {
        bench::openblas_sgemm(x, w, out, N, K, M, threads);
    }
}

// Ours and OpenBLAS alternate within each iteration, so both see the same load on a shared machine.
void run_vs_openblas(benchmark::State & state, int64_t N, int64_t K, int64_t M) {
    const int threads = (int)state.range(0);
    Built b = matmul(GGML_TYPE_F32, N, K, M);
    const ggml_tensor * out = ggml_graph_node(b.graph, -1);
    const auto * w = (const float *)out->src[0]->data;
    const auto * x = (const float *)out->src[1]->data;
    std::vector<float> ref((size_t)(N * M));
    Backend backend = cpu_backend(threads);
    if (ggml_backend_graph_compute(backend.get(), b.graph) != GGML_STATUS_SUCCESS) {
        state.SkipWithError("compute failed");
        return;
    }
    openblas_product(x, w, ref.data(), N, K, M, threads);
    for (int64_t i = 0; i < N * M; ++i) {
        if (std::fabs(((const float *)out->data)[i] - ref[(size_t)i]) > 1e-4f * (float)K) {
            state.SkipWithError("ours and OpenBLAS disagree");
            return;
        }
    }
    double ours = INFINITY, blas = INFINITY;
    for (auto _ : state) {
        ours = std::min(ours, seconds_of([&] { ggml_backend_graph_compute(backend.get(), b.graph); }));
        blas = std::min(blas, seconds_of([&] { openblas_product(x, w, ref.data(), N, K, M, threads); }));
    }
    state.SetLabel(ggml_cpu_kernel_set());
    state.counters["ours/openblas"] = ours / blas;
    state.counters["ours_peak%"] = 100.0 * b.flops / ours * 1e-9 / peak_gflops(threads);
    state.counters["openblas_peak%"] = 100.0 * b.flops / blas * 1e-9 / peak_gflops(threads);
}
#endif

void add_case(const std::string & name, std::function<void(benchmark::State &)> body) {
    benchmark::internal::Benchmark * bm = benchmark::RegisterBenchmark(name.c_str(), std::move(body));
    bm->ArgName("threads")->Arg(1);
    if (g_machine.threads > 1) {
        bm->Arg(g_machine.threads);
    }
    bm->Unit(benchmark::kMillisecond)->UseRealTime();
}

void add(const std::string & name, std::function<Built()> build, bool bandwidth = false) {
    add_case(name, [build, bandwidth](benchmark::State & s) { run(s, build, bandwidth); });
}

std::string dims(int64_t a, int64_t b, int64_t c) {
    return std::to_string(a) + "x" + std::to_string(b) + "x" + std::to_string(c);
}

void register_all() {
    for (enum ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        const std::string ty = ggml_type_name(t);
        add("gemm_" + ty + "_1500x384x384", [t] { return matmul(t, 1500, 384, 384); });
        add("gemm_" + ty + "_1500x1536x384", [t] { return matmul(t, 1500, 1536, 384); });
        add("gemm_" + ty + "_1500x384x1536", [t] { return matmul(t, 1500, 384, 1536); });
    }
#if VESTRAL_BENCH_OPENBLAS
    for (const auto & [N, K, M] : {std::tuple<int64_t, int64_t, int64_t>{1500, 384, 384}, {1500, 1536, 384},
                                   {1500, 384, 1536}, {1, 384, 51865}}) {
        add_case(std::string(N == 1 ? "vs_openblas_gemv_f32_" : "vs_openblas_gemm_f32_") + dims(N, K, M),
                 [N, K, M](benchmark::State & s) { run_vs_openblas(s, N, K, M); });
    }
#endif
    add("gemv_f32_1x384x51865", [] { return gemv(GGML_TYPE_F32, 384, 51865); }, true);
    for (enum ggml_type t : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        add(std::string("gemv_") + ggml_type_name(t) + "_1x384x51866", [t] { return gemv(t, 384, 51866); }, true);
    }
    for (enum ggml_type t :
         {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
        add(std::string("gemv_") + ggml_type_name(t) + "_1x1536x384", [t] { return gemv(t, 1536, 384); }, true);
    }
    // A few to some dozens of activation rows (batched streams, beams): where streaming the weights once
    // for all rows gives way to packing them for the GEMM.
    // 1280 x 5120: Whisper large's feed-forward; the K-quants skip the vocabulary's depth of 384 (not a whole
    // number of their 256-value super-blocks).
    for (enum ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K}) {
        for (const auto & [K, M] : {std::pair<int64_t, int64_t>{384, 51866}, {1536, 384}, {1280, 5120}}) {
            if (K % ggml_blck_size(t) != 0) {
                continue;
            }
            for (int64_t N : {1, 4, 5, 8, 16, 32, 64, 128}) {
                add(std::string("mul_mat_") + ggml_type_name(t) + "_" + dims(N, K, M),
                    [t, N, K, M] { return matmul(t, N, K, M); }, true);
            }
        }
    }
    for (int i = 0; i < bench::N_ROW_OPS; ++i) {
        const std::string op = bench::ROW_OPS[i];
        for (int64_t rows : {1, 4, 1500}) {
            for (int64_t d : {384, 512, 1280}) {
                add("row_" + op + "_" + std::to_string(rows) + "x" + std::to_string(d),
                    [op, rows, d] { return bench::row_op(op, rows, d); }, true);
            }
        }
    }
    add("flash_attn_f16_1500x64x6", [] { return flash_attn(GGML_TYPE_F16); });
    add("flash_attn_f32_1500x64x6", [] { return flash_attn(GGML_TYPE_F32); });
    add("attention_as_gemm_1500x64x6", attention_as_gemm);
    for (enum ggml_type t : {GGML_TYPE_F16, GGML_TYPE_F32}) {
        for (int64_t keys : {1500, 64}) {
            add(std::string("decode_attn_") + ggml_type_name(t) + "_" + dims(keys, ATTN_D, DECODE_HEADS),
                [t, keys] { return decode_attn(t, keys); }, true);
        }
    }
    add("conv_1d_3000x80_to_384", conv_1d);
    for (enum ggml_type t : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        add_case(std::string("decoder_step_") + ggml_type_name(t), [t](benchmark::State & s) { run_decoder_step(s, t); });
    }
}

} // namespace

int main(int argc, char ** argv) {
    bool smoke = false;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = (int)args.size();
    benchmark::Initialize(&n, args.data());
    g_machine = bench::measure_machine(smoke);
    benchmark::AddCustomContext("threads_in_affinity_mask", std::to_string(g_machine.threads));
    benchmark::AddCustomContext("runtime_kernel_set", ggml_cpu_kernel_set());
    benchmark::AddCustomContext("fma_peak_kernel_set", g_machine.fma_set);
    benchmark::AddCustomContext("fma_peak_gflops_1_thread", std::to_string(g_machine.fma_gflops_1));
    benchmark::AddCustomContext("fma_peak_gflops_all_threads", std::to_string(g_machine.fma_gflops_all));
    benchmark::AddCustomContext("read_bandwidth_gbs_1_thread_best_median",
                                std::to_string(g_machine.read_gbs_1) + " " + std::to_string(g_machine.read_gbs_1_median));
    benchmark::AddCustomContext("read_bandwidth_gbs_all_threads_best_median",
                                std::to_string(g_machine.read_gbs_all) + " " +
                                    std::to_string(g_machine.read_gbs_all_median));
    benchmark::AddCustomContext("read_bandwidth_all_over_1_thread",
                                std::to_string(g_machine.read_gbs_all / g_machine.read_gbs_1));
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
