// vestral-bench-diarizen: the DiariZen segmenter on seeded random weights at the published geometry
// (the pruned WavLM of 24 layers, 4 conformer layers of 256, 16 classes) over one 16 s window on one
// thread, beside the machine's measured FMA peak.
//   window/threads:1   one window's graph: the GFLOP/s of its matrix products (extractor and
//                      positional convolutions, projections, the layers' and conformer's products,
//                      attention scores and context) as a share of the one-thread FMA peak, the
//                      WavLM layers' share of those FLOPs, and the time to segment 60 s (the 29
//                      windows a 1.6 s step lays over it, each timed as this one) over 60 s
// Full run: vestral-bench-diarizen; --smoke runs a hidden-64, three-layer slice over a 2 s window.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <optional>

#include "ggml_runtime/runner_options.h"
#include "models/diarizen_segmentation/encoder/segmentation_graph.h"
#include "models/diarizen_segmentation/import/tensor_table.h"
#include "models/diarizen_segmentation/runtime/weights.h"
#include "shared/model_bench_main.h"
#include "shared/random_pack.h"
#include "shared/random_values.h"
#include "shared/smoke_flag.h"

namespace {

using namespace vestral;
using namespace vestral::models::diarizen_segmentation;
using Clock = std::chrono::steady_clock;
using bench::fail;

bench::ModelBenchMachine g_measured;
bool g_smoke = false;
bench::RandomValues random_f32(47);

constexpr double kAudioSeconds = 60;

speaker_packs::WavLmConfig config() {
    speaker_packs::WavLmConfig c = speaker_packs::expected_wavlm_config();
    if (!g_smoke) return c;
    c.conv_channels = {32, 24, 24, 24, 24, 24, 20};
    c.remaining_heads = {{0, 2, 3}, {}, {1}};
    c.ffn_dims = {96, 80, 72};
    c.hidden_size = 64;
    c.total_heads = 4;
    c.head_dim = 16;
    return c;
}

std::uint64_t window_samples() { return g_smoke ? 32000 : kWindowSamples; }

// Matrices at the scale of their input width, norm gains and variances near 1, other vectors small.
DiariZenWeights weights() {
    const speaker_packs::WavLmConfig c = config();
    speaker_packs::EmbedderWeights tensors;
    for (const auto& [name, dims] : speaker_packs::diarizen_expected_tensors(c, {})) {
        std::vector<std::uint64_t> shape(dims.rbegin(), dims.rend());
        std::uint64_t n = 1;
        for (std::uint64_t d : shape) n *= d;
        const bool gain = name.ends_with("norm.weight") || name.ends_with("running_var") || name.ends_with("gru_rel_pos_const");
        const float scale = shape.size() == 1 ? 0.1f : 1.0f / std::sqrt(float(n / shape.front()));
        tensors[name] = {shape, random_f32(n, scale, gain ? 1.0f : 0.0f)};
    }
    auto w = prepare_diarizen_weights(std::move(tensors), c, window_samples());
    if (!w) fail(w.error().message);
    return std::move(*w);
}

// Multiply-adds ×2 of the graph's products for one window.
struct Flops {
    double all = 0, layers = 0;
};

Flops window_flops(const DiariZenWeights& w) {
    const speaker_packs::WavLmConfig& c = w.config;
    Flops f;
    double length = double(w.window_samples), width = 1;
    for (std::size_t i = 0; i < c.conv_channels.size(); ++i) {
        length = std::floor((length - double(c.conv_kernels[i])) / double(c.conv_strides[i])) + 1;
        f.all += 2 * length * double(c.conv_kernels[i]) * width * double(c.conv_channels[i]);
        width = double(c.conv_channels[i]);
    }
    const double t = double(w.frames()), h = double(c.hidden_size);
    f.all += 2 * t * width * h;                                                                          // feature projection
    f.all += 2 * t * double(w.head.positional_kernel) * h * h / double(w.head.positional_groups);  // positional convolution
    for (std::size_t l = 0; l < c.ffn_dims.size(); ++l) {
        const double a = double(c.remaining_heads[l].size() * c.head_dim);
        f.layers += 2 * t * (4 * h * a + 2 * h * double(c.ffn_dims[l])) + 4 * t * t * a;
    }
    f.all += f.layers;
    const double d = double(w.head.model_width), ffn = double(w.head.ffn_width);
    f.all += 2 * t * h * d;
    f.all += double(w.head.conformer_layers) * (2 * t * (2 * 2 * d * ffn + 4 * d * d + 3 * d * d) + 4 * t * t * d);
    f.all += 2 * t * d * double(w.head.classes);
    return f;
}

std::optional<DiariZenWeights> g_weights;

void window(benchmark::State& state) {
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(state.range(0)));
    if (!g_weights) g_weights = weights();
    auto rt = build_diarizen_runtime(*g_weights);
    if (!rt) fail(rt.error());
    const std::vector<float> audio = random_f32(window_samples(), 0.3f);
    const double best = bench::best_timed(&state, [&] {
        const auto t0 = Clock::now();
        auto out = compute_diarizen_log_probabilities(**rt, audio, kSampleRate);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!out) fail(out.error().message);
        benchmark::DoNotOptimize(out->data());
        return s;
    });
    const Flops f = window_flops(*g_weights);
    const double windows = std::ceil((kAudioSeconds * kSampleRate - double(window_samples())) / double(window_samples() / 10)) + 1;
    state.counters["window_ms"] = best * 1e3;
    state.counters["products_fma_peak_share"] = f.all / best / 1e9 / g_measured.machine.fma_gflops_1;
    state.counters["wavlm_layers_share_of_flops"] = f.layers / f.all;
    state.counters["segment_60s_over_audio"] = windows * best / kAudioSeconds;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = bench::take_smoke_flag(argc, argv, g_smoke);
    bench::run_model_bench(std::move(args), g_smoke, g_measured, [] {
        benchmark::RegisterBenchmark("window", window)->Arg(1)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(g_smoke ? 1 : 2);
    });
    return 0;
}
