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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "memory/runner_step.h"
#include "memory_admission/execution_memory_ledger.h"
#include "shared/smoke_flag.h"
#include "shared/whisper_decoder_step.h"

namespace {

using namespace vestral::memory_admission;
using vestral::bench::DecoderStep;
using Clock = std::chrono::steady_clock;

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

}  // namespace

// --smoke: each timed case for a few iterations instead of a second (the suite runs; no figures).
int main(int argc, char** argv) {
    bool smoke = false;
    std::vector<char*> args = bench::take_smoke_flag(argc, argv, smoke);
    const double min_time = smoke ? 0.01 : 1.0;
    benchmark::RegisterBenchmark("admission_share_of_decoder_step", admission_share_of_decoder_step)->Unit(benchmark::kMillisecond)->MinTime(min_time);
    benchmark::RegisterBenchmark("cohort_scaling_8_threads", cohort_scaling_8_threads)->Unit(benchmark::kMillisecond)->Iterations(3);
    register_runner_step_benchmarks(min_time);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
