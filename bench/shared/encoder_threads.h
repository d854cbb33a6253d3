#pragma once
// A model's encoder timed at 1 and at 8 threads beside the machine measured at the start of the
// run. Counters it sets:
//   best_ms, GFLOP_per_s     (record) the best run and its rate over the encoder's flops
//   fma_peak_share_<N>t      (record) that rate over the FMA peak on the same threads (1 or 8)
//   speedup_over_1t          after a 1-thread run: its time over this one's
//   machine_8t_peak_ratio    beside it: the FMA peak on 8 threads over the peak on 1
#include <benchmark/benchmark.h>

#include <map>

#include "../ggml/machine.h"

namespace bench {

class EncoderThreads {
public:
    void record(benchmark::State& state, int threads, double best, double flops, const ModelBenchMachine& m) {
        const double gflops = flops / best / 1e9;
        state.counters["best_ms"] = best * 1e3;
        state.counters["GFLOP_per_s"] = gflops;
        state.counters[threads == 1 ? "fma_peak_share_1t" : "fma_peak_share_8t"] = gflops / (threads == 1 ? m.machine.fma_gflops_1 : m.fma_gflops_8);
        record_scaling(state, threads, best, m);
    }

    // The best time at `threads` kept, and its speedup over the 1-thread run counted.
    void record_scaling(benchmark::State& state, int threads, double best, const ModelBenchMachine& m) {
        seconds_[threads] = best;
        if (auto one = seconds_.find(1); threads > 1 && one != seconds_.end()) {
            state.counters["speedup_over_1t"] = one->second / best;
            state.counters["machine_8t_peak_ratio"] = m.fma_gflops_8 / m.machine.fma_gflops_1;
        }
    }

    // The best time at `threads`; none before that case ran.
    const double* at(int threads) const {
        auto it = seconds_.find(threads);
        return it == seconds_.end() ? nullptr : &it->second;
    }

private:
    std::map<int, double> seconds_;
};

}  // namespace bench
