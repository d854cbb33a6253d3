#pragma once
// An encoder timed at several thread counts beside what bounds it there: its weight products timed
// alone and the FMA loop, both run on the same threads right after the encoder (on a shared machine
// the load moves, so only figures measured side by side compare). Counters it sets:
//   encoder_over_gemms       the encoder's time over its products' time
//   fma_peak_share_<N>t      the products' GFLOP/s in the encoder's time over the FMA loop's beside it
//   speedup_over_1t          after a 1-thread run: its encoder time over this one's
//   gemms_speedup_over_1t    the same of the products alone, the kernels' own scaling
//   machine_<N>t_peak_ratio  the FMA loop's ratio beside the two runs
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "../ggml/machine.h"
#include "shared/weight_products.h"

namespace bench {

struct ThreadRun {
    double encoder_seconds, gemm_seconds, fma_gflops;
};

class ThreadScaling {
public:
    // `reps` runs of each product alone; the FMA loop for `fma_seconds`.
    ThreadScaling(int reps, double fma_seconds) : reps_(reps), fma_seconds_(fma_seconds) {}

    const ThreadRun& record(benchmark::State& state, int threads, double encoder_seconds, const std::vector<WeightProduct>& products) {
        const ThreadRun run{encoder_seconds, weight_products_seconds(products, threads, reps_), fma_loop_gflops_on_threads(threads, fma_seconds_)};
        const std::string n = std::to_string(threads) + "t";
        state.counters["encoder_over_gemms"] = run.encoder_seconds / run.gemm_seconds;
        state.counters["fma_peak_share_" + n] = weight_product_flops(products) / run.encoder_seconds / 1e9 / run.fma_gflops;
        if (auto one = runs_.find(1); threads > 1 && one != runs_.end()) {
            state.counters["speedup_over_1t"] = one->second.encoder_seconds / run.encoder_seconds;
            state.counters["gemms_speedup_over_1t"] = one->second.gemm_seconds / run.gemm_seconds;
            state.counters["machine_" + n + "_peak_ratio"] = run.fma_gflops / one->second.fma_gflops;
        }
        return runs_[threads] = run;
    }

    const ThreadRun* at(int threads) const {
        auto it = runs_.find(threads);
        return it == runs_.end() ? nullptr : &it->second;
    }

private:
    int reps_;
    double fma_seconds_;
    std::map<int, ThreadRun> runs_;
};

}  // namespace bench
