#pragma once
// A model's encoder timed at each of the run's thread counts beside the machine measured at the
// start of the run. Counters it sets:
//   best_ms, GFLOP_per_s     (record) the best run and its rate over the encoder's flops
//   fma_peak_share_<N>t      (record) that rate over the FMA peak on the same threads
//   speedup_over_1t          after a 1-thread run: its time over this one's
//   machine_<N>t_peak_ratio  beside it: the FMA peak on N threads over the peak on 1
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "../ggml/machine.h"

namespace bench {

class EncoderThreads {
public:
    void record(benchmark::State& state, int threads, double best, double flops, const ModelBenchMachine& m) {
        const double gflops = flops / best / 1e9;
        state.counters["best_ms"] = best * 1e3;
        state.counters["GFLOP_per_s"] = gflops;
        state.counters["fma_peak_share_" + std::to_string(threads) + "t"] = gflops / m.fma.at(threads);
        record_scaling(state, threads, best, m);
    }

    // The best time at `threads` kept, and its speedup over the 1-thread run counted.
    void record_scaling(benchmark::State& state, int threads, double best, const ModelBenchMachine& m) {
        seconds_[threads] = best;
        if (auto one = seconds_.find(1); threads > 1 && one != seconds_.end()) {
            state.counters["speedup_over_1t"] = one->second / best;
            state.counters["machine_" + std::to_string(threads) + "t_peak_ratio"] = m.fma.at(threads) / m.fma.at(1);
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
