// vestral-bench-ggml: GEMM, GEMV, flash attention and conv_1d at the families' shapes, on one thread and
// on all cores. Counters: GFLOPS, peak% (share of the FMA peak measured in this run for that many threads)
// and, for the bandwidth-bound products, bw% (share of the measured memory read bandwidth).
// Where OpenBLAS is installed, vs_openblas_* run the f32 GEMM shapes through ours and OpenBLAS's sgemm in
// the same iterations and give ours/openblas, the ratio of the best times (below 1: ours is faster).
// Full run: vestral-bench-ggml; add --smoke for short measurements of the machine.
#include "machine.h"
#if VESTRAL_BENCH_OPENBLAS
#include "openblas_ref.h"
#endif

#include "ggml-backend.h"
#include "ggml-cpu.h"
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
#include <vector>

namespace {

bench::Machine g_machine;

struct Built {
    std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx{nullptr, ggml_free};
    ggml_cgraph * graph = nullptr;
    double flops = 0;
    double bytes = 0; // weight bytes streamed per run (bandwidth-bound cases)
};

void fill(ggml_tensor * t, uint32_t seed) {
    const int64_t n = ggml_nelements(t);
    std::vector<float> v((size_t)n);
    uint32_t s = seed * 2654435761u + 1;
    for (float & x : v) {
        s = s * 1664525u + 1013904223u;
        x = (float)(s >> 8) * (2.0f / 16777216.0f) - 1.0f;
    }
    switch (t->type) {
    case GGML_TYPE_F32:
        std::memcpy(t->data, v.data(), (size_t)n * sizeof(float));
        break;
    case GGML_TYPE_F16:
        ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t *)t->data, n);
        break;
    default:
        ggml_quantize_chunk(t->type, v.data(), t->data, 0, n / t->ne[0], t->ne[0], nullptr);
        break;
    }
}

Built context(size_t bytes) {
    Built b;
    b.ctx.reset(ggml_init({bytes + (64u << 20), nullptr, false}));
    return b;
}

void finish(Built & b, ggml_tensor * out) {
    b.graph = ggml_new_graph(b.ctx.get());
    ggml_build_forward_expand(b.graph, out);
}

// x [K, N] times weights [K, M] of the given type.
Built matmul(enum ggml_type type, int64_t N, int64_t K, int64_t M) {
    Built b = context(ggml_row_size(type, K) * (size_t)M + (size_t)(K + M) * (size_t)N * 4);
    ggml_tensor * w = ggml_new_tensor_2d(b.ctx.get(), type, K, M);
    ggml_tensor * x = ggml_new_tensor_2d(b.ctx.get(), GGML_TYPE_F32, K, N);
    fill(w, 1);
    fill(x, 2);
    finish(b, ggml_mul_mat(b.ctx.get(), w, x));
    b.flops = 2.0 * (double)N * (double)K * (double)M;
    b.bytes = (double)ggml_nbytes(w);
    return b;
}

// One activation row against enough distinct weight copies (one graph, like a decoder's layers) that
// the weights come from memory, not from cache.
Built gemv(enum ggml_type type, int64_t K, int64_t M) {
    const size_t w_bytes = ggml_row_size(type, K) * (size_t)M;
    const int copies = (int)std::max<size_t>(1, ((size_t)96 << 20) / w_bytes);
    Built b = context(w_bytes * (size_t)copies + (size_t)copies * (size_t)M * 4 + (size_t)K * 4);
    ggml_tensor * x = ggml_new_tensor_2d(b.ctx.get(), GGML_TYPE_F32, K, 1);
    fill(x, 2);
    b.graph = ggml_new_graph_custom(b.ctx.get(), (size_t)copies * 2 + 16, false);
    ggml_tensor * first = nullptr;
    for (int i = 0; i < copies; ++i) {
        ggml_tensor * w = ggml_new_tensor_2d(b.ctx.get(), type, K, M);
        if (first) {
            std::memcpy(w->data, first->data, w_bytes);
        } else {
            fill(w, 1);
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
    Built b = context((size_t)ATTN_T * ATTN_D * ATTN_H * 4 * 4);
    ggml_tensor * q = ggml_new_tensor_3d(b.ctx.get(), GGML_TYPE_F32, ATTN_D, ATTN_T, ATTN_H);
    ggml_tensor * k = ggml_new_tensor_3d(b.ctx.get(), kv, ATTN_D, ATTN_T, ATTN_H);
    ggml_tensor * v = ggml_new_tensor_3d(b.ctx.get(), kv, ATTN_D, ATTN_T, ATTN_H);
    fill(q, 1);
    fill(k, 2);
    fill(v, 3);
    finish(b, ggml_flash_attn_ext(b.ctx.get(), q, k, v, nullptr, 0.125f, 0.0f, 0.0f));
    b.flops = attention_flops();
    return b;
}

// The same products as plain matrix products (scores, then scores times values), no softmax.
Built attention_as_gemm() {
    Built b = context((size_t)ATTN_T * ATTN_T * ATTN_H * 4 + (size_t)ATTN_T * ATTN_D * ATTN_H * 4 * 4);
    ggml_tensor * q = ggml_new_tensor_3d(b.ctx.get(), GGML_TYPE_F32, ATTN_D, ATTN_T, ATTN_H);
    ggml_tensor * k = ggml_new_tensor_3d(b.ctx.get(), GGML_TYPE_F32, ATTN_D, ATTN_T, ATTN_H);
    ggml_tensor * vt = ggml_new_tensor_3d(b.ctx.get(), GGML_TYPE_F32, ATTN_T, ATTN_D, ATTN_H);
    fill(q, 1);
    fill(k, 2);
    fill(vt, 3);
    ggml_tensor * kq = ggml_mul_mat(b.ctx.get(), k, q);
    finish(b, ggml_mul_mat(b.ctx.get(), vt, kq));
    b.flops = attention_flops();
    return b;
}

// Whisper's first convolution: 80 mel bins over 3000 frames to 384 channels, kernel 3, f16 weights.
Built conv_1d() {
    Built b = context((size_t)3000 * 80 * 4 + (size_t)3000 * 240 * 2 + (size_t)3000 * 384 * 4 + 3 * 80 * 384 * 2);
    ggml_tensor * w = ggml_new_tensor_3d(b.ctx.get(), GGML_TYPE_F16, 3, 80, 384);
    ggml_tensor * x = ggml_new_tensor_2d(b.ctx.get(), GGML_TYPE_F32, 3000, 80);
    fill(w, 1);
    fill(x, 2);
    finish(b, ggml_conv_1d(b.ctx.get(), w, x, 1, 1, 1));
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

void run(benchmark::State & state, const std::function<Built()> & build, bool bandwidth) {
    const int threads = (int)state.range(0);
    Built b = build();
    Backend backend = cpu_backend(threads);
    if (ggml_backend_graph_compute(backend.get(), b.graph) != GGML_STATUS_SUCCESS) {
        state.SkipWithError("compute failed");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ggml_backend_graph_compute(backend.get(), b.graph);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / (double)state.iterations();
    const double gflops = b.flops / seconds * 1e-9;
    state.counters["GFLOPS"] = gflops;
    state.counters["peak%"] = 100.0 * gflops / peak_gflops(threads);
    if (bandwidth) {
        const double bw = threads == 1 ? g_machine.read_gbs_1 : g_machine.read_gbs_all;
        state.counters["GB/s"] = b.bytes / seconds * 1e-9;
        state.counters["bw%"] = 100.0 * (b.bytes / seconds * 1e-9) / bw;
    }
}

#if VESTRAL_BENCH_OPENBLAS
double seconds_of(const std::function<void()> & f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    bench::openblas_sgemm(x, w, ref.data(), N, K, M, threads);
    for (int64_t i = 0; i < N * M; ++i) {
        if (std::fabs(((const float *)out->data)[i] - ref[(size_t)i]) > 1e-4f * (float)K) {
            state.SkipWithError("ours and OpenBLAS disagree");
            return;
        }
    }
    double ours = INFINITY, blas = INFINITY;
    for (auto _ : state) {
        ours = std::min(ours, seconds_of([&] { ggml_backend_graph_compute(backend.get(), b.graph); }));
        blas = std::min(blas, seconds_of([&] { bench::openblas_sgemm(x, w, ref.data(), N, K, M, threads); }));
    }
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

void register_all() {
    for (enum ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        const std::string ty = ggml_type_name(t);
        add("gemm_" + ty + "_1500x384x384", [t] { return matmul(t, 1500, 384, 384); });
        add("gemm_" + ty + "_1500x1536x384", [t] { return matmul(t, 1500, 1536, 384); });
        add("gemm_" + ty + "_1500x384x1536", [t] { return matmul(t, 1500, 384, 1536); });
    }
#if VESTRAL_BENCH_OPENBLAS
    for (const auto & [N, K, M] : {std::tuple<int64_t, int64_t, int64_t>{1500, 384, 384}, {1500, 1536, 384}, {1500, 384, 1536}}) {
        add_case("vs_openblas_gemm_f32_" + std::to_string(N) + "x" + std::to_string(K) + "x" + std::to_string(M),
                 [N, K, M](benchmark::State & s) { run_vs_openblas(s, N, K, M); });
    }
#endif
    for (enum ggml_type t : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        add(std::string("gemv_") + ggml_type_name(t) + "_1x384x51866", [t] { return gemv(t, 384, 51866); }, true);
    }
    for (enum ggml_type t : {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
        add(std::string("gemv_") + ggml_type_name(t) + "_1x1536x384", [t] { return gemv(t, 1536, 384); }, true);
    }
    add("flash_attn_f16_1500x64x6", [] { return flash_attn(GGML_TYPE_F16); });
    add("flash_attn_f32_1500x64x6", [] { return flash_attn(GGML_TYPE_F32); });
    add("attention_as_gemm_1500x64x6", attention_as_gemm);
    add("conv_1d_3000x80_to_384", conv_1d);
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
    benchmark::AddCustomContext("fma_peak_gflops_1_thread", std::to_string(g_machine.fma_gflops_1));
    benchmark::AddCustomContext("fma_peak_gflops_all_threads", std::to_string(g_machine.fma_gflops_all));
    benchmark::AddCustomContext("read_bandwidth_gbs_1_thread", std::to_string(g_machine.read_gbs_1));
    benchmark::AddCustomContext("read_bandwidth_gbs_all_threads", std::to_string(g_machine.read_gbs_all));
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
