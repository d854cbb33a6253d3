// vestral-bench-diarization: linking a file's window speakers into its speakers, on one thread.
//
// link/<voice>/windows:<n>   n windows of one 256-d embedding each (1 s apart, as pyannote steps:
//                            36,000 are ten hours), clustered and assigned: `one_voice` all near one
//                            mean (one cluster grows and is every other's nearest), `same` all
//                            equal, `many` each its own voice. Counter `ms`: the time of one link.
// Goal: the clustering under a second at any length (it holds at most 1,000 embeddings); the
// assignment after it grows with the windows times the clusters found.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "diarization/window_clusters.h"

namespace {

using namespace vestral::diarization;

constexpr std::size_t kDim = 256;
constexpr double kThreshold = 0.7045654963945799;

enum class Voice { OneVoice, Same, Many };

std::vector<WindowEmbedding> embeddings(std::size_t windows, Voice voice) {
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> mean(kDim);
    for (float& x : mean) x = g(rng);
    std::vector<WindowEmbedding> out;
    for (std::size_t w = 0; w < windows; ++w) {
        std::vector<float> v = mean;
        for (float& x : v) {
            if (voice == Voice::OneVoice) x += 0.3f * g(rng);
            if (voice == Voice::Many) x = g(rng);
        }
        out.push_back({w, 0, v});
    }
    return out;
}

void link(benchmark::State& state, Voice voice) {
    const auto windows = static_cast<std::size_t>(state.range(0));
    const std::vector<WindowEmbedding> embedded = embeddings(windows, voice);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::vector<float>> centroids;
        benchmark::DoNotOptimize(assign_window_speakers(embedded, windows, 1, kThreshold, centroids));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ms"] = seconds * 1e3 / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(link, one_voice, Voice::OneVoice)->ArgName("windows")->Arg(200)->Arg(1000)->Arg(36000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(link, same, Voice::Same)->ArgName("windows")->Arg(1000)->Arg(36000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(link, many, Voice::Many)->ArgName("windows")->Arg(1000)->Arg(36000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
