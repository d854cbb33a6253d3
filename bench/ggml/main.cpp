// vestral-bench-ggml: GEMM, GEMV, row-wise ops, flash attention (and one token's), conv_1d and a decoder step at the
// families' shapes, on one thread and on all CPUs of the process's affinity mask. Counters: GFLOPS, peak%
// (share of the FMA peak measured in this run with the widest kernel set, for that many threads) and, for
// the bandwidth-bound cases, GB/s. The streaming cases (weights or caches rotated over enough copies that
// the working set is at least 4x the last-level cache, whose size the context prints) also give read_GB/s,
// the read bandwidth of the same threads measured beside the case (a pass over a buffer of that size after
// each run; it and the cases' tensors on huge pages, as the runtime's host buffers), bw% (the case's GB/s
// over it, best run against best pass) and, where the runtime runs AVX-512,
// vs_avx2 (its best time over the AVX2 set's, run after run in the same iterations: below 1, AVX-512 is
// faster); where it runs AVX2 (GGML_CPU_ISA=avx2), vs_novnni the same against AVX2 without its VNNI forms. They run on one thread, on 8 and on all CPUs. The label names the kernel set the runtime ran.
// Where OpenBLAS is installed, vs_openblas_* run the f32 GEMM and GEMV shapes through ours and OpenBLAS in
// the same iterations and give ours/openblas, the ratio of the best times (below 1: ours is faster).
// small_graph_*: one row op on 1, 4 and 8 threads, back to back and after the host worked for 100 µs or 1 ms.
// decoder_step_*: weights% is the time to read the step's weights and caches at the bandwidth measured beside
// it over the step's time (weights/llc: their bytes over the last-level cache; below 4, part may come from
// cache); outside_kernels% the time of a graph of as many one-value nodes over the step's.
// Full run: vestral-bench-ggml; add --smoke for short measurements of the machine.
#include "cases.h"
#include "machine.h"
#include "shared/thread_counts.h"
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
bench::ReadPass * g_read = nullptr;
std::string g_kernel_set; // the runtime's own choice at start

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

// Copies of `bytes` that make a working set of bench::uncached_bytes().
int uncached_copies(size_t bytes) {
    return (int)((bench::uncached_bytes() + bytes - 1) / bytes);
}

// N activation rows against enough distinct weight copies (one graph, like a decoder's layers) that the
// weights come from memory, not from cache.
Built streamed(enum ggml_type type, int64_t N, int64_t K, int64_t M) {
    const size_t w_bytes = ggml_row_size(type, K) * (size_t)M;
    const int copies = uncached_copies(w_bytes);
    Built b = bench::context(w_bytes * (size_t)copies + (size_t)copies * (size_t)(M * N) * 4 + (size_t)(K * N) * 4);
    ggml_tensor * x = ggml_new_tensor_2d(b.ctx.get(), GGML_TYPE_F32, K, N);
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
    b.flops = 2.0 * (double)N * (double)K * (double)M * copies;
    b.bytes = (double)w_bytes * copies;
    return b;
}

constexpr int64_t ATTN_T = 1500, ATTN_D = 64, ATTN_H = 6;

double attention_flops(int64_t heads = ATTN_H) {
    return 4.0 * ATTN_T * ATTN_T * ATTN_D * (double)heads;
}

// A 30 s encoder's self attention: Whisper tiny's 6 heads, or base's 8.
Built flash_attn(enum ggml_type kv, int64_t heads = ATTN_H) {
    Built b = bench::context((size_t)ATTN_T * ATTN_D * heads * 4 * 4);
    ggml_tensor * q = ggml_new_tensor_3d(b.ctx.get(), GGML_TYPE_F32, ATTN_D, ATTN_T, heads);
    ggml_tensor * k = ggml_new_tensor_3d(b.ctx.get(), kv, ATTN_D, ATTN_T, heads);
    ggml_tensor * v = ggml_new_tensor_3d(b.ctx.get(), kv, ATTN_D, ATTN_T, heads);
    bench::fill(q, 1);
    bench::fill(k, 2);
    bench::fill(v, 3);
    bench::finish(b, ggml_flash_attn_ext(b.ctx.get(), q, k, v, nullptr, 0.125f, 0.0f, 0.0f));
    b.flops = attention_flops(heads);
    return b;
}

// A conformer encoder's self attention with relative positions at FireRed's shape: 30 s as 750 rows, 20
// heads of 64, the relative embeddings Nq + Nk - 1 rows per head; both products (keys and positions) counted.
constexpr int64_t REL_T = 750, REL_H = 20;

Built flash_attn_rel_pos() {
    const int64_t R = 2 * REL_T - 1;
    Built b = bench::context((size_t)(5 * REL_T + R) * ATTN_D * REL_H * 4 + (1 << 20));
    ggml_context * ctx = b.ctx.get();
    ggml_tensor * q_u = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ATTN_D, REL_T, REL_H);
    ggml_tensor * q_v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ATTN_D, REL_T, REL_H);
    ggml_tensor * k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ATTN_D, REL_T, REL_H);
    ggml_tensor * r = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ATTN_D, R, REL_H);
    ggml_tensor * v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ATTN_D, REL_T, REL_H);
    int seed = 1;
    for (ggml_tensor * t : {q_u, q_v, k, r, v}) {
        bench::fill(t, seed++);
    }
    bench::finish(b, ggml_flash_attn_rel_pos(ctx, q_u, q_v, k, r, v, nullptr, 0.125f));
    b.flops = 6.0 * REL_T * REL_T * ATTN_D * REL_H;
    return b;
}

constexpr int64_t DECODE_HEADS = 8;

// Query heads over key-value heads of a width: Whisper's 8 of 64 each with its own, or a Qwen-style decoder's
// 16 query heads sharing 8 key-value heads of 128.
struct DecodeHeads {
    int64_t heads, kv_heads, dim;
};
constexpr DecodeHeads WHISPER_HEADS{DECODE_HEADS, DECODE_HEADS, ATTN_D}, QWEN_HEADS{16, 8, 128};

// One token's query over `keys` cached positions, the cache laid out as a self-attention cache keeps it (a
// position's heads side by side, so a head's rows lie 1 KB apart for f16 of 8 x 64) or head-major (each head's
// rows together, as Whisper's cross-attention store and the Qwen-style planes), in enough distinct caches (one
// graph, like a decoder's layers) that they come from memory. bytes: the keys and values, each read once.
Built decode_attn(enum ggml_type kv, int64_t keys, bool head_major, DecodeHeads hd = WHISPER_HEADS) {
    const int64_t width = hd.dim * hd.kv_heads;
    const size_t cache_bytes = ggml_row_size(kv, width) * (size_t)keys;
    const int copies = uncached_copies(2 * cache_bytes);
    Built b = bench::context((2 * cache_bytes + (size_t)(hd.dim * hd.heads) * 8) * (size_t)copies);
    ggml_context * ctx = b.ctx.get();
    ggml_tensor * q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hd.dim, 1, hd.heads);
    bench::fill(q, 1);
    b.graph = ggml_new_graph_custom(ctx, (size_t)copies * 8 + 16, false);
    const ggml_tensor * first[2] = {};
    for (int i = 0; i < copies; ++i) {
        ggml_tensor * heads[2];
        for (int t = 0; t < 2; ++t) {
            ggml_tensor * cache = head_major ? ggml_new_tensor_3d(ctx, kv, hd.dim, keys, hd.kv_heads)
                                             : ggml_new_tensor_2d(ctx, kv, width, keys);
            if (first[t]) {
                std::memcpy(cache->data, first[t]->data, cache_bytes);
            } else {
                bench::fill(cache, 2 + t);
                first[t] = cache;
            }
            heads[t] = head_major ? cache
                                  : ggml_view_3d(ctx, cache, hd.dim, keys, hd.kv_heads, cache->nb[1],
                                                 ggml_row_size(kv, hd.dim), 0);
        }
        const float scale = 1.0f / std::sqrt((float)hd.dim);
        ggml_build_forward_expand(b.graph, ggml_flash_attn_ext(ctx, q, heads[0], heads[1], nullptr, scale, 0.0f, 0.0f));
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

// A FastConformer's subsampling: its first depthwise 3x3 convolution, stride 2, over 256 channels of 40 mel
// bins by 1500 frames; and a conformer block's depthwise time filter, kernel 9, over 375 frames of 512
// channels, which lie adjacent in memory.
Built conv_2d_dw_subsampling() {
    Built b = bench::context((size_t)(40 * 1500 + 20 * 750) * 256 * 4 + 9 * 256 * 4);
    ggml_tensor * w = ggml_new_tensor_4d(b.ctx.get(), GGML_TYPE_F32, 3, 3, 1, 256);
    ggml_tensor * x = ggml_new_tensor_4d(b.ctx.get(), GGML_TYPE_F32, 40, 1500, 256, 1);
    bench::fill(w, 1);
    bench::fill(x, 2);
    bench::finish(b, ggml_conv_2d_dw_direct(b.ctx.get(), w, x, 2, 2, 1, 1, 1, 1));
    b.flops = 2.0 * 20 * 750 * 256 * 9;
    return b;
}

Built conv_2d_dw_time_filter() {
    Built b = bench::context((size_t)375 * 512 * 4 * 2 + 9 * 512 * 4);
    ggml_tensor * w = ggml_new_tensor_4d(b.ctx.get(), GGML_TYPE_F32, 9, 1, 1, 512);
    ggml_tensor * x = ggml_new_tensor_2d(b.ctx.get(), GGML_TYPE_F32, 512, 375);
    bench::fill(w, 1);
    bench::fill(x, 2);
    ggml_tensor * image = ggml_permute(b.ctx.get(), x, 2, 0, 1, 3);
    bench::finish(b, ggml_conv_2d_dw_direct_channels(b.ctx.get(), w, image, 1, 1, 4, 0, 1, 1));
    b.flops = 2.0 * 375 * 512 * 9;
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

double seconds_of(const std::function<void()> & f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds per run of the graph over the benchmark's iterations, each run's time given to the manual timer
// of the cases that use it.
double time_runs(benchmark::State & state, ggml_backend_t backend, ggml_cgraph * graph) {
    double total = 0.0;
    for (auto _ : state) {
        const double t = seconds_of([&] { ggml_backend_graph_compute(backend, graph); });
        state.SetIterationTime(t);
        total += t;
    }
    return total / (double)state.iterations();
}

bool streams(const Built & b) {
    return b.bytes >= (double)bench::uncached_bytes();
}

// Best times of a streaming case's runs, of the read passes beside them and of a narrower set's runs (AVX2
// where the runtime runs AVX-512, AVX2 without its VNNI forms where it runs AVX2), each iteration running all
// three in turn; the iteration's time is the case's run.
struct Beside {
    double ours = INFINITY, read = INFINITY, narrower = INFINITY;
    const char * counter = nullptr;
};

Beside time_beside(benchmark::State & state, ggml_backend_t backend, ggml_cgraph * graph, int threads) {
    Beside best;
    const char * narrower = g_kernel_set == "avx512" ? "avx2" : g_kernel_set == "avx2" ? "avx2-novnni" : nullptr;
    best.counter = g_kernel_set == "avx512" ? "vs_avx2" : "vs_novnni";
    const auto compute = [&] { ggml_backend_graph_compute(backend, graph); };
    for (auto _ : state) {
        const double t = seconds_of(compute);
        state.SetIterationTime(t);
        best.ours = std::min(best.ours, t);
        best.read = std::min(best.read, g_read->seconds(threads));
        if (narrower && ggml_cpu_set_kernel_set(narrower)) {
            best.narrower = std::min(best.narrower, seconds_of(compute));
            ggml_cpu_set_kernel_set(g_kernel_set.c_str());
        }
    }
    return best;
}

void set_beside_counters(benchmark::State & state, const Beside & best, double bytes) {
    const double gbs = bytes / best.ours * 1e-9, read_gbs = (double)g_read->bytes() / best.read * 1e-9;
    state.counters["GB/s"] = gbs;
    state.counters["read_GB/s"] = read_gbs;
    state.counters["bw%"] = 100.0 * gbs / read_gbs;
    if (std::isfinite(best.narrower)) {
        state.counters[best.counter] = best.ours / best.narrower;
    }
}

void run(benchmark::State & state, const std::function<Built()> & build, bool bandwidth) {
    const int threads = (int)state.range(0);
    Built b = build();
    Backend backend = cpu_backend(threads);
    if (ggml_backend_graph_compute(backend.get(), b.graph) != GGML_STATUS_SUCCESS) {
        state.SkipWithError("compute failed");
        return;
    }
    state.SetLabel(ggml_cpu_kernel_set());
    if (bandwidth && streams(b)) {
        const Beside best = time_beside(state, backend.get(), b.graph, threads);
        if (b.flops > 0) {
            state.counters["GFLOPS"] = b.flops / best.ours * 1e-9;
            state.counters["peak%"] = 100.0 * b.flops / best.ours * 1e-9 / peak_gflops(threads);
        }
        set_beside_counters(state, best, b.bytes);
        return;
    }
    const double seconds = time_runs(state, backend.get(), b.graph);
    if (b.flops > 0) {
        const double gflops = b.flops / seconds * 1e-9;
        state.counters["GFLOPS"] = gflops;
        state.counters["peak%"] = 100.0 * gflops / peak_gflops(threads);
    }
    if (bandwidth) {
        state.counters["GB/s"] = b.bytes / seconds * 1e-9; // from cache: no share of the memory's bandwidth
    }
}

// A small graph computed after the host has worked for pause_us (a decoder's sampling between its steps, say),
// the compute alone timed: past the workers' spin, what waking them costs.
void run_after_pause(benchmark::State & state, const std::function<Built()> & build) {
    const int threads = (int)state.range(0);
    const auto pause = std::chrono::microseconds(state.range(1));
    Built b = build();
    Backend backend = cpu_backend(threads);
    if (ggml_backend_graph_compute(backend.get(), b.graph) != GGML_STATUS_SUCCESS) {
        state.SkipWithError("compute failed");
        return;
    }
    std::vector<double> times;
    for (auto _ : state) {
        for (const auto until = std::chrono::steady_clock::now() + pause; std::chrono::steady_clock::now() < until;) {
        }
        const auto start = std::chrono::steady_clock::now();
        ggml_backend_graph_compute(backend.get(), b.graph);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.SetIterationTime(times.back());
    }
    // On a shared machine the mean mostly counts the runs that lost a core; the best and the median do not.
    std::sort(times.begin(), times.end());
    state.counters["best_us"] = times.front() * 1e6;
    state.counters["median_us"] = times[times.size() / 2] * 1e6;
    state.SetLabel(ggml_cpu_kernel_set());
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
    double seconds = INFINITY, read = INFINITY;
    for (auto _ : state) {
        const double t = seconds_of([&] { ggml_backend_graph_compute(backend.get(), step.graph); });
        state.SetIterationTime(t);
        seconds = std::min(seconds, t);
        read = std::min(read, g_read->seconds(threads));
    }
    double dispatch = INFINITY;
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ggml_backend_graph_compute(backend.get(), trivial.graph);
        dispatch = std::min(dispatch, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetLabel(ggml_cpu_kernel_set());
    state.counters["GB/s"] = step.bytes / seconds * 1e-9;
    // Below 4 (the working set over the last-level cache), part of the step may come from cache.
    state.counters["weights/llc"] = step.bytes / (double)g_machine.llc_bytes;
    state.counters["weights%"] = 100.0 * (step.bytes / seconds) / ((double)g_read->bytes() / read);
    state.counters["outside_kernels%"] = 100.0 * dispatch / seconds;
    state.counters["nodes"] = ggml_graph_n_nodes(step.graph);
}

#if VESTRAL_BENCH_OPENBLAS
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

// On one thread and all; bandwidth-bound cases on 8 as well (where the mask has more), timed run by run.
void add_case(const std::string & name, std::function<void(benchmark::State &)> body, bool bandwidth = false) {
    std::vector<int> counts{1};
    if (bandwidth && g_machine.threads > 8) {
        counts.push_back(8);
    }
    if (g_machine.threads > 1) {
        counts.push_back(g_machine.threads);
    }
    benchmark::internal::Benchmark * bm = bench::over_threads(benchmark::RegisterBenchmark(name.c_str(), std::move(body)), counts);
    bm->Unit(benchmark::kMillisecond);
    if (bandwidth) {
        bm->UseManualTime();
    } else {
        bm->UseRealTime();
    }
}

void add(const std::string & name, std::function<Built()> build, bool bandwidth = false) {
    add_case(name, [build, bandwidth](benchmark::State & s) { run(s, build, bandwidth); }, bandwidth);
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
        // Whisper base's feed-forward: a depth of two blocks.
        add("gemm_" + ty + "_1500x512x2048", [t] { return matmul(t, 1500, 512, 2048); });
        // Moonshine's encoder: a depth of 288 (not a multiple of the depth block), 30 s giving 1250 rows.
        add("gemm_" + ty + "_1250x288x288", [t] { return matmul(t, 1250, 288, 288); });
        add("gemm_" + ty + "_1250x288x1152", [t] { return matmul(t, 1250, 288, 1152); });
        add("gemm_" + ty + "_1250x1152x288", [t] { return matmul(t, 1250, 1152, 288); });
        // A Parakeet encoder's feed-forward over 30 s (375 rows) with its weights from memory, as an encoder's
        // layers read them: what packing the weights costs where they are not in cache.
        add("gemm_" + ty + "_streamed_375x512x2048", [t] { return streamed(t, 375, 512, 2048); }, true);
        add("gemm_" + ty + "_streamed_375x2048x512", [t] { return streamed(t, 375, 2048, 512); }, true);
    }
#if VESTRAL_BENCH_OPENBLAS
    for (const auto & [N, K, M] : {std::tuple<int64_t, int64_t, int64_t>{1500, 384, 384}, {1500, 1536, 384},
                                   {1500, 384, 1536}, {1, 384, 51865}}) {
        add_case(std::string(N == 1 ? "vs_openblas_gemv_f32_" : "vs_openblas_gemm_f32_") + dims(N, K, M),
                 [N, K, M](benchmark::State & s) { run_vs_openblas(s, N, K, M); });
    }
#endif
    add("gemv_f32_1x384x51865", [] { return streamed(GGML_TYPE_F32, 1, 384, 51865); }, true);
    for (enum ggml_type t : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        add(std::string("gemv_") + ggml_type_name(t) + "_1x384x51866", [t] { return streamed(t, 1, 384, 51866); },
            true);
    }
    // The square shape of larger models' projections.
    for (enum ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        add(std::string("gemv_") + ggml_type_name(t) + "_1x4096x4096", [t] { return streamed(t, 1, 4096, 4096); },
            true);
    }
    for (enum ggml_type t :
         {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
        add(std::string("gemv_") + ggml_type_name(t) + "_1x1536x384", [t] { return streamed(t, 1, 1536, 384); }, true);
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
                    [t, N, K, M] { return streamed(t, N, K, M); }, true);
            }
        }
    }
    // A streaming encoder's chunk: a handful of frames against weights that stay in cache, where the product can
    // run at the multiply-add peak rather than at the memory's rate (512 x 1536: a Zipformer feed-forward).
    for (int64_t N : {2, 4, 8, 12, 16}) {
        add("small_n_f16_" + dims(N, 512, 1536), [N] { return matmul(GGML_TYPE_F16, N, 512, 1536); });
    }
    // Sixteen streaming chunks at once through one layer of each Zipformer stack (its frames, width and
    // feed-forward width): weights that stay in cache against a few dozen to some hundreds of rows, f16 beside
    // f32 to price the conversion.
    for (const auto & [N, D, F] : {std::tuple<int64_t, int64_t, int64_t>{256, 192, 512}, {128, 256, 768},
                                   {64, 512, 1536}, {32, 768, 2048}}) {
        for (const auto & [K, M] : {std::pair<int64_t, int64_t>{D, D}, {D, F}, {F, D}}) {
            for (enum ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16}) {
                add(std::string("chunks_") + ggml_type_name(t) + "_" + dims(N, K, M),
                    [t, N, K, M] { return matmul(t, N, K, M); });
            }
        }
    }
    // The same chunks against a model's worth of layers: the weights come from memory, once per chunk.
    for (int64_t N : {2, 4, 8, 12, 16}) {
        add("small_n_f16_streamed_" + dims(N, 512, 1536), [N] { return streamed(GGML_TYPE_F16, N, 512, 1536); }, true);
    }
    // q8_0 weights against the few activation rows of a batched decode step: a Qwen-sized decoder projection
    // and vocabulary head, where the weights should stream at one row's pace whatever the rows.
    for (const auto & [K, M] : {std::pair<int64_t, int64_t>{1024, 3072}, {1024, 151936}}) {
        for (int64_t N : {1, 2, 4, 8}) {
            add(std::string("mul_mat_q8_0_") + dims(N, K, M), [N, K, M] { return streamed(GGML_TYPE_Q8_0, N, K, M); },
                true);
        }
    }
    // The same rows against weights that stay in L2 (272 KiB): the kernel's own pace, apart from the memory's.
    // With two FMA pipes (32 flops a cycle) a block of weights against one row takes 200 / peak% cycles.
    for (int64_t N : {1, 4, 8}) {
        add("mul_mat_q8_0_in_l2_" + dims(N, 1024, 256), [N] { return matmul(GGML_TYPE_Q8_0, N, 1024, 256); });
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
    // Single small graphs on 1, 4 and 8 threads (as far as the affinity mask has them), back to back and after
    // a pause of the host.
    for (const char * op : {"add_bcast", "gelu", "norm_mul_add"}) {
        const std::string name = std::string("small_graph_") + op + "_1500x384";
        benchmark::internal::Benchmark * bm = benchmark::RegisterBenchmark(
            name.c_str(), [op](benchmark::State & s) { run_after_pause(s, [op] { return bench::row_op(op, 1500, 384); }); });
        bm->ArgNames({"threads", "pause_us"});
        std::vector<int> counts;
        for (int threads : {1, 4, 8}) {
            if (threads <= g_machine.threads) {
                counts.push_back(threads);
            }
        }
        for (int threads : bench::thread_counts(counts)) {
            for (int pause : {0, 100, 1000}) {
                bm->Args({threads, pause});
            }
        }
        bm->Unit(benchmark::kMicrosecond)->UseManualTime();
    }
    add("flash_attn_f16_1500x64x6", [] { return flash_attn(GGML_TYPE_F16); });
    add("flash_attn_f32_1500x64x6", [] { return flash_attn(GGML_TYPE_F32); });
    add("flash_attn_f32_1500x64x8", [] { return flash_attn(GGML_TYPE_F32, 8); });
    add("attention_as_gemm_1500x64x6", attention_as_gemm);
    add("flash_attn_rel_pos_f32_750x64x20", flash_attn_rel_pos);
    for (enum ggml_type t : {GGML_TYPE_F16, GGML_TYPE_F32}) {
        for (int64_t keys : {1500, 64}) {
            add(std::string("decode_attn_") + ggml_type_name(t) + "_" + dims(keys, ATTN_D, DECODE_HEADS),
                [t, keys] { return decode_attn(t, keys, false); }, true);
        }
    }
    // Whisper's cross-attention store over 30 s and its self-attention cache at its last position.
    for (const auto & [t, keys] : {std::pair{GGML_TYPE_F16, 1500}, {GGML_TYPE_Q8_0, 1500}, {GGML_TYPE_F16, 448}}) {
        add(std::string("decode_attn_head_major_") + ggml_type_name(t) + "_" + dims(keys, ATTN_D, DECODE_HEADS),
            [t, keys] { return decode_attn(t, keys, true); }, true);
    }
    const auto add_gqa = [&](enum ggml_type t, int64_t keys, DecodeHeads hd) {
        add(std::string("decode_attn_gqa_") + ggml_type_name(t) + "_" + dims(keys, hd.dim, hd.heads) + "_over_" +
                std::to_string(hd.kv_heads),
            [t, keys, hd] { return decode_attn(t, keys, true, hd); }, true);
    };
    // A Qwen-style decoder's planes: two query heads on each key-value head, after a 30 s prompt and at length.
    for (enum ggml_type t : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        for (int64_t keys : {512, 4096}) {
            add_gqa(t, keys, QWEN_HEADS);
        }
    }
    // Four and seven query heads on each key-value head, where the key scores' products weigh more than their reads.
    for (const DecodeHeads & hd : {DecodeHeads{32, 8, 128}, DecodeHeads{28, 4, 128}}) {
        add_gqa(GGML_TYPE_Q8_0, 4096, hd);
    }
    add("conv_1d_3000x80_to_384", conv_1d);
    add("conv_2d_dw_s2_40x1500x256", conv_2d_dw_subsampling);
    add("conv_2d_dw_channels_k9_375x512", conv_2d_dw_time_filter);
    for (enum ggml_type t : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        add_case(std::string("decoder_step_") + ggml_type_name(t), [t](benchmark::State & s) { run_decoder_step(s, t); },
                 true);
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
    bench::take_threads_flag(args);
    int n = (int)args.size();
    benchmark::Initialize(&n, args.data());
    g_machine = bench::measure_machine(smoke);
    bench::ReadPass read;
    g_read = &read;
    g_kernel_set = ggml_cpu_kernel_set();
    benchmark::AddCustomContext("last_level_cache_mib", g_machine.llc_bytes
                                                            ? std::to_string(g_machine.llc_bytes >> 20)
                                                            : std::string("unknown"));
    benchmark::AddCustomContext("streaming_working_set_mib", std::to_string(bench::uncached_bytes() >> 20));
    // The read pass's buffer, and each case's tensors, on huge pages where granted: 0 here, all on small ones.
    benchmark::AddCustomContext("read_pass_on_huge_pages_mib", std::to_string(bench::anon_huge_page_bytes() >> 20));
    benchmark::AddCustomContext("threads_in_affinity_mask", std::to_string(g_machine.threads));
    benchmark::AddCustomContext("runtime_kernel_set", ggml_cpu_kernel_set());
    benchmark::AddCustomContext("fma_peak_kernel_set", g_machine.fma_set);
    benchmark::AddCustomContext("fma_peak_gflops_1_thread", std::to_string(g_machine.fma_gflops_1));
    benchmark::AddCustomContext("fma_peak_gflops_all_threads", std::to_string(g_machine.fma_gflops_all));
    benchmark::AddCustomContext("read_bandwidth_gbs_1_thread_at_start_best_median",
                                std::to_string(g_machine.read_gbs_1) + " " + std::to_string(g_machine.read_gbs_1_median));
    benchmark::AddCustomContext("read_bandwidth_gbs_all_threads_at_start_best_median",
                                std::to_string(g_machine.read_gbs_all) + " " +
                                    std::to_string(g_machine.read_gbs_all_median));
    benchmark::AddCustomContext("read_bandwidth_all_over_1_thread",
                                std::to_string(g_machine.read_gbs_all / g_machine.read_gbs_1));
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
