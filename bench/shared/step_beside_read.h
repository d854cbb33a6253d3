#pragma once
// A request's stage shares and a decode step's share of the read pass measured beside it: the two
// figures every model bench prints, so the work on one family's step can follow on another's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ggml/machine.h"
#include "shared/median.h"

namespace bench {

struct StepBesideRead {
    double step_seconds = 0;  // median step
    double read_gbs = 0;      // median read pass on as many threads, GB/s
};

// Runs `step` once per benchmark iteration with a read pass on `threads` before each, outside the
// timing: both see the same load, and the pass (four times the last-level cache) leaves none of the
// step's bytes in the cache, so the step reads them from memory as the pass does.
template <class Step>
StepBesideRead time_step_beside_read(benchmark::State& state, int threads, Step&& step) {
    static ReadPass read;
    std::vector<double> steps, reads;
    for (auto _ : state) {
        state.PauseTiming();
        reads.push_back(read.seconds(threads));
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        step();
        steps.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return {median(steps), reads.empty() ? 0.0 : static_cast<double>(read.bytes()) / median(reads) / 1e9};
}

// step_us, step_MB (the bytes one step reads), step_GB/s, read_GB/s_beside and step_read_share.
inline void report_step_read_share(benchmark::State& state, double bytes_per_step, const StepBesideRead& t) {
    if (t.step_seconds <= 0 || t.read_gbs <= 0) return;
    const double gbs = bytes_per_step / t.step_seconds / 1e9;
    state.counters["step_us"] = t.step_seconds * 1e6;
    state.counters["step_MB"] = bytes_per_step / 1e6;
    state.counters["step_GB/s"] = gbs;
    state.counters["read_GB/s_beside"] = t.read_gbs;
    state.counters["step_read_share"] = gbs / t.read_gbs;
}

// "<stage>_share" for each stage, its seconds over the stages' sum, and request_ms, the sum.
inline void report_stage_shares(benchmark::State& state, std::initializer_list<std::pair<const char*, double>> stages) {
    double total = 0;
    for (const auto& [name, seconds] : stages) total += seconds;
    if (total <= 0) return;
    for (const auto& [name, seconds] : stages) state.counters[std::string(name) + "_share"] = seconds / total;
    state.counters["request_ms"] = total * 1e3;
}

// A slice's time as the released model's: `seconds` split between the layers and the rest (a
// decoder's logits head, an encoder's stem) by the work each does in it (bytes read for a step,
// products for a prefill or an encoder), the layers' part scaled by `layer_scale` (released over
// sliced layers), the rest's kept.
inline double released_by_parts(double seconds, double layer_work, double rest_work, double layer_scale) {
    const double total = layer_work + rest_work;
    if (total <= 0) return seconds;
    return seconds * (layer_work * layer_scale + rest_work) / total;
}

// The fastest time of each of a request's stages over the benchmark's iterations, after one untimed
// warm run: `once` runs the request and returns its stages' seconds in order.
template <class Once>
std::vector<double> best_stage_seconds(benchmark::State& state, Once&& once) {
    std::vector<double> best = once();
    for (double& t : best) t = 1e30;
    for (auto _ : state) {
        const std::vector<double> run = once();
        for (std::size_t i = 0; i < best.size() && i < run.size(); ++i) {
            if (run[i] < best[i]) best[i] = run[i];
        }
    }
    return best;
}

}  // namespace bench
