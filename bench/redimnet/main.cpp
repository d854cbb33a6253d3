// vestral-bench-redimnet: the ReDimNet2 embedder on seeded random weights at the published B6
// shape (72 mel bins, 64 stem channels, six stages of [3, 4, 5, 5, 4, 3] 2-D blocks, 224 head
// channels, a 192-wide embedding) over 10 s of audio on one thread, beside the machine's FMA peak.
//   embed/threads:1   front end and network in one call, as the embedder runs them:
//     real_time_factor             the whole call's time over the audio's 10 s
//     frontend_share               the front end's part of that time
//     products_fma_peak_share      the network's matrix products (the 2-D blocks' pointwise
//                                  convolutions, the patch downsamplings, squeezes, time-context
//                                  projections and attention, head, pooling, embedding) in GFLOP/s
//                                  over the network's time, as a share of the one-thread FMA peak
//     block_pointwise_share_of_flops  the 2-D blocks' pointwise convolutions, the largest of
//                                  those products, as a share of their FLOPs
// Full run: vestral-bench-redimnet; --smoke runs a 16-bin, 8-channel two-stage network over 1 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "ggml_runtime/runner_options.h"
#include "models/redimnet/encoder/embedding_graph.h"
#include "models/redimnet/runtime/runtime.h"
#include "shared/model_bench_main.h"
#include "shared/random_pack.h"
#include "shared/random_values.h"
#include "shared/smoke_flag.h"

namespace {

using namespace vestral;
using namespace vestral::models::redimnet;
using Clock = std::chrono::steady_clock;
using bench::fail;

bench::ModelBenchMachine g_measured;
bool g_smoke = false;
bench::RandomValues random_f32(41);

RedimnetGeometry geometry() {
    RedimnetGeometry g;
    g.hop = 160, g.attention_heads = 4;
    const std::vector<std::uint64_t> kernels{7, 19, 31, 59};
    if (g_smoke) {
        g.mel_bins = 16, g.channels = 8, g.head_channels = 16, g.embedding = 24;
        g.stages = {{1, 1, 1, 24, 16, kernels}, {2, 2, 1, 32, 16, kernels}};
        return g;
    }
    g.mel_bins = 72, g.channels = 64, g.head_channels = 224, g.embedding = 192;
    g.stages = {{1, 1, 3, 192, 72, kernels}, {2, 1, 4, 256, 72, kernels},  {1, 2, 5, 256, 96, kernels},
                {2, 1, 5, 256, 96, kernels}, {1, 2, 4, 192, 144, kernels}, {2, 1, 3, 256, 192, kernels}};
    return g;
}

const RedimnetShapes kShapes{256, 400, 128};

double seconds() { return g_smoke ? 1.0 : 10.0; }

// Kernels at the scale of their fan-in, variances near 1, everything else small.
speaker_packs::EmbedderWeights random_weights(const RedimnetGeometry& g) {
    speaker_packs::EmbedderWeights w;
    for_each_redimnet_tensor(g, kShapes, [&](const RedimnetTensor& t) {
        std::uint64_t n = 1;
        for (auto d : t.shape) n *= d;
        const float fan_in = float(n / t.shape.front());
        const bool variance = t.name.ends_with("running_var"), gain = t.name.ends_with(".weight") && t.shape.size() == 1;
        auto values = t.shape.size() > 1 ? random_f32(n, 1.0f / std::sqrt(std::max(fan_in, 1.0f))) : random_f32(n, 0.1f, variance || gain ? 1.0f : 0.0f);
        if (t.name.ends_with("melbanks_pt")) {
            for (float& v : values) v = std::abs(v);
        }
        w.emplace(t.name, speaker_packs::EmbedderTensor{pack_shape(t.shape), std::move(values)});
        return true;
    });
    return w;
}

// FLOPs of the network's matrix products over `frames` (cropped) frames; `pointwise` gets the
// 2-D blocks' part.
double product_flops(const RedimnetGeometry& g, double frames, double& pointwise) {
    const double width = double(g.width());
    double total = 2.0 * 9 * double(g.channels) * double(g.mel_bins) * frames;
    pointwise = 0;
    for (std::size_t i = 0; i < g.stages.size(); ++i) {
        const RedimnetStage& s = g.stages[i];
        const double c = double(g.stage_channels(i)), st = double(g.cumulative_time_stride(i)), t = frames / st;
        const double f = double(g.stage_frequencies(i) / s.freq_stride), wide = double(s.block_width), h = double(s.context_width);
        total += 2.0 * c * double(s.freq_stride) * st * wide * f * t;
        pointwise += double(s.blocks) * 2 * 2.0 * wide * wide * f * t;
        if (wide != double(s.freq_stride) * c) total += 2.0 * wide * double(s.freq_stride) * c * f * t;
        total += 2 * 2.0 * width * h * t + double(s.context_kernels.size()) * 2.0 * h * h * t + 6 * 2.0 * h * h * t + 2 * 2.0 * t * t * h;
    }
    const double rows = double(g.pooled_rows());
    total += 2.0 * double(g.stage_channels(g.stages.size())) * rows * frames + 2.0 * 3 * rows * double(kShapes.pool_bottleneck) * frames +
             2.0 * double(kShapes.pool_bottleneck) * rows * frames + 2.0 * 2 * rows * double(g.embedding);
    return total + pointwise;
}

void embed(benchmark::State& state) {
    const ggml_runtime::JobCpuThreadsGuard guard(1);
    const RedimnetGeometry g = geometry();
    auto rt = build_redimnet_runtime(random_weights(g), g, kShapes);
    if (!rt) fail(rt.error());
    const std::vector<float> audio = random_f32(std::uint64_t(seconds() * 16000), 0.3f);
    double frontend = 1e30;
    std::uint64_t frames = 0;
    const double best = bench::best_timed(&state, [&] {
        const auto t0 = Clock::now();
        auto features = audio_frontend::compute_conv_stft_log_mel((*rt)->frontend, audio);
        const auto t1 = Clock::now();
        if (!features) fail("no frames");
        frames = features->frames / g.total_time_stride() * g.total_time_stride();
        auto out = compute_redimnet_embedding(**rt, *features);
        const auto t2 = Clock::now();
        if (!out) fail(out.error());
        benchmark::DoNotOptimize(out->data());
        frontend = std::min(frontend, std::chrono::duration<double>(t1 - t0).count());
        return std::chrono::duration<double>(t2 - t0).count();
    });
    double pointwise = 0;
    const double flops = product_flops(g, double(frames), pointwise);
    state.counters["best_ms"] = best * 1e3;
    state.counters["real_time_factor"] = best / seconds();
    state.counters["frontend_share"] = frontend / best;
    state.counters["products_fma_peak_share"] = flops / (best - frontend) / 1e9 / g_measured.machine.fma_gflops_1;
    state.counters["block_pointwise_share_of_flops"] = pointwise / flops;
    state.counters["products_gflop"] = flops / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = bench::take_smoke_flag(argc, argv, g_smoke);
    bench::run_model_bench(std::move(args), g_smoke, g_measured, [] {
        benchmark::RegisterBenchmark("embed", embed)->Arg(1)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(g_smoke ? 1 : 3);
    });
    return 0;
}
