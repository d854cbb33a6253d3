// vestral-bench-stream-vad: the Stream-VAD streaming step over 60 s of audio on one thread.
//
// stream_vad/<frame samples>: 60 s of noise of varying level fed in 10, 20 or 30 ms chunks to one
// session of the embedded model (filterbank, CMVN, graph upload, compute and read-back per call).
// Counters: `rtf` = work time / audio time (goal: at most 0.01, i.e. under 100 µs per 10 ms),
// `us_per_10ms`, and `steady_builds`, the step graphs built after a stream's first two calls
// (goal: 0; the first calls of a 30 ms stream score one frame, then three).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "shared/scoped_main.h"
#include "vad/streaming.h"

namespace {

using namespace vestral::vad;

constexpr std::size_t kAudioSamples = 60 * 16000;

std::vector<int16_t> varying_noise() {
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<int16_t> out(kAudioSamples);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float level = 2000.0f * (1.1f + std::sin(static_cast<float>(i) / 4000.0f));
        out[i] = static_cast<int16_t>(std::clamp(g(rng) * level, -32768.0f, 32767.0f));
    }
    return out;
}

void stream_vad(benchmark::State& state) {
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    auto weights = parse_stream_vad_weights();
    if (!weights) std::abort();
    auto model = new_embedded_stream_vad_model(std::move(*weights));
    auto graph = build_stream_vad_runtime(model->weights, vestral::ggml_runtime::GraphBackendKind::Cpu, vestral::ggml_runtime::NativeExecutionMode::CpuOnly);
    if (!graph) std::abort();
    FireRedRealtimeVadRuntime rt{new_stream_vad_session(model), std::move(*graph)};
    if (!warm_up_stream_vad(rt, chunk)) std::abort();
    const std::vector<int16_t> audio = varying_noise();
    uint64_t steady_builds = 0;
    double work = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        reset_stream_vad_session(rt.session);
        uint64_t builds_after_start = 0;
        for (std::size_t at = 0, call = 0; at + chunk <= audio.size(); at += chunk, ++call) {
            if (call == 2) builds_after_start = rt.graph.graph_builds;
            auto out = stream_vad_streaming_step(rt, std::span(audio).subspan(at, chunk));
            if (!out) std::abort();
            benchmark::DoNotOptimize(out->probability);
        }
        work += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        steady_builds += rt.graph.graph_builds - builds_after_start;
    }
    const double streams = static_cast<double>(state.iterations());
    state.counters["rtf"] = work / (60.0 * streams);
    state.counters["us_per_10ms"] = work / (6000.0 * streams) * 1e6;
    state.counters["steady_builds"] = static_cast<double>(steady_builds);
}

BENCHMARK(stream_vad)->ArgName("frame_samples")->Arg(160)->Arg(320)->Arg(480)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("VESTRAL_GGML_CPU_THREADS", "1", 1);
    return bench::run_benchmarks_in_services_scope(argc, argv);
}
