// vestral-bench-memory: what execution-memory admission costs next to the work it admits.
//
// admission_share_of_decoder_step: one reserve + commit + release of a three-claim reservation
// against one one-token Whisper-tiny-shaped decoder step (4 layers, d 384, 1500 encoder frames,
// vocabulary projection, one thread); both are timed within each iteration and the counter
// `admission_over_step` is the ratio of their mean times (goal: at most 0.01).
//
// cohort_scaling_8_threads: the aggregate cycle rate of 8 threads on distinct cohorts over the
// rate of one thread, both measured in each iteration (`aggregate_over_one_thread`, goal: at least
// 0.5).
#include <benchmark/benchmark.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "memory_admission/execution_memory_ledger.h"

namespace {

using namespace vestral::memory_admission;
using Clock = std::chrono::steady_clock;

constexpr int kLayers = 4, kWidth = 384, kMlp = 1536, kFrames = 1500, kPast = 32, kVocab = 51865;

// The weights and graph of one decoder step, computed on the CPU backend with one thread.
class DecoderStep {
public:
    DecoderStep() {
        backend_ = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend_, 1);
        ggml_init_params params{ggml_tensor_overhead() * 512 + ggml_graph_overhead(), nullptr, true};
        ctx_ = ggml_init(params);
        ggml_tensor* x = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, kWidth);
        ggml_tensor* h = x;
        auto matrix = [&](int in, int out) { return ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, in, out); };
        auto attend = [&](ggml_tensor* input, int length) {
            ggml_tensor* q = ggml_mul_mat(ctx_, matrix(kWidth, kWidth), ggml_norm(ctx_, input, 1e-5f));
            ggml_tensor* p = ggml_soft_max(ctx_, ggml_mul_mat(ctx_, matrix(kWidth, length), q));
            ggml_tensor* a = ggml_mul_mat(ctx_, matrix(length, kWidth), p);
            return ggml_add(ctx_, input, ggml_mul_mat(ctx_, matrix(kWidth, kWidth), a));
        };
        for (int layer = 0; layer < kLayers; ++layer) {
            h = attend(h, kPast);
            h = attend(h, kFrames);
            ggml_tensor* m = ggml_gelu(ctx_, ggml_mul_mat(ctx_, matrix(kWidth, kMlp), ggml_norm(ctx_, h, 1e-5f)));
            h = ggml_add(ctx_, h, ggml_mul_mat(ctx_, matrix(kMlp, kWidth), m));
        }
        ggml_tensor* logits = ggml_mul_mat(ctx_, matrix(kWidth, kVocab), ggml_norm(ctx_, h, 1e-5f));
        graph_ = ggml_new_graph(ctx_);
        ggml_build_forward_expand(graph_, logits);
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
        ggml_backend_buffer_clear(buffer_, 0);
    }
    ~DecoderStep() {
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
        ggml_backend_free(backend_);
    }
    void run() { ggml_backend_graph_compute(backend_, graph_); }

private:
    ggml_backend_t backend_;
    ggml_context* ctx_;
    ggml_cgraph* graph_;
    ggml_backend_buffer_t buffer_;
};

std::vector<DomainClaim> three_claims(uint64_t cohort) {
    std::vector<DomainClaim> claims;
    for (const char* key : {"gpu-0", "gpu-1", ""}) {
        DomainClaim c;
        c.cohort = cohort;
        c.resource_id = "bench";
        c.domain = *key ? MemoryDomain::dedicated_device(*normalize_physical_device_key(key), 0) : MemoryDomain::system_memory();
        c.free_bytes = 8ull << 30;
        c.total_bytes = 16ull << 30;
        c.peak = 1 << 20;
        c.retained = 1 << 19;
        claims.push_back(std::move(c));
    }
    return claims;
}

void cycle(ExecutionMemoryLedger& ledger, const std::vector<DomainClaim>& claims) {
    auto r = ledger.reserve(claims, true, 1, {.form = MemoryPlacement::kUnrecorded});
    if (!r || !r->commit()) std::abort();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void admission_share_of_decoder_step(benchmark::State& state) {
    DecoderStep step;
    auto ledger = std::make_shared<ExecutionMemoryLedger>();
    const auto claims = three_claims(1);
    constexpr int kCycles = 1000;
    double step_seconds = 0, cycle_seconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        step.run();
        step_seconds += seconds_since(start);
        start = Clock::now();
        for (int i = 0; i < kCycles; ++i) cycle(*ledger, claims);
        cycle_seconds += seconds_since(start) / kCycles;
    }
    state.counters["step_ms"] = step_seconds / state.iterations() * 1e3;
    state.counters["admission_us"] = cycle_seconds / state.iterations() * 1e6;
    state.counters["admission_over_step"] = cycle_seconds / step_seconds;
}

// Cycles per second of `threads` threads, each on its own cohort, over `seconds`.
double cycle_rate(ExecutionMemoryLedger& ledger, int threads, double seconds) {
    std::atomic<bool> go{false}, stop{false};
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const auto claims = three_claims(100 + t);
            while (!go.load()) std::this_thread::yield();
            uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                cycle(ledger, claims);
                ++n;
            }
            total += n;
        });
    }
    auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : pool) t.join();
    return total.load() / seconds_since(start);
}

void cohort_scaling_8_threads(benchmark::State& state) {
    auto ledger = std::make_shared<ExecutionMemoryLedger>();
    double one = 0, eight = 0;
    for (auto _ : state) {
        one += cycle_rate(*ledger, 1, 0.2);
        eight += cycle_rate(*ledger, 8, 0.2);
    }
    state.counters["one_thread_per_s"] = one / state.iterations();
    state.counters["eight_threads_per_s"] = eight / state.iterations();
    state.counters["aggregate_over_one_thread"] = eight / one;
}

BENCHMARK(admission_share_of_decoder_step)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(cohort_scaling_8_threads)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
