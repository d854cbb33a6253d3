// encoder/threads:N  the Qwen3-ASR audio encoder on random f16 matrices at the 0.6B model's shape
//                    (128 mels, 480 conv channels, d 896, 14 heads, ffn 3584, 18 layers, output 1024)
//                    over 30 s of features (390 rows): GFLOP/s of its convolutions and products as a
//                    share of the one-thread FMA peak; the 8/1 speed-up beside the machine's peak ratio.
#include "audio_encoder_bench.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/half_float.h"
#include "models/qwen/audio_encoder.h"
#include "packs/gguf_write.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "shared/scratch_path.h"
#include "shared/thread_counts.h"

namespace vestral {

namespace {

using models::qwen::QwenAudioEncoderConfig;

// Filled by position in shape(), so the order of these members is part of its meaning; a
// reordering here must be repeated in both initialisers there.
struct EncoderShape {
    std::uint64_t mels, channels, d, heads, ffn, layers, output, frames;
};

// The smoke shape's 200 frames make two 100-frame windows and so 26 rows, against 30 windows in
// the full shape. In both, heads divides d evenly: 64 / 2 = 32 and 896 / 14 = 64.
EncoderShape shape(bool smoke) {
    if (smoke) return {128, 32, 64, 2, 128, 1, 64, 200};
    return {128, 480, 896, 14, 3584, 18, 1024, 3000};
}

// Shared by the pack's weights and the benchmark's features, with a fixed seed. The values
// therefore depend on the order of the draws: a tensor added earlier changes those after it.
std::mt19937 g_encoder_rng(17);

// Returns n values drawn uniformly from -scale to scale as raw bytes, two per value for f16 and
// four for f32. memcpy writes them without assuming the byte buffer is aligned for either type.
std::vector<unsigned char> random_bytes(std::uint64_t n, float scale, bool half) {
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<unsigned char> bytes(n * (half ? 2 : 4));
    for (std::uint64_t i = 0; i < n; ++i) {
        const float v = dist(g_encoder_rng);
        if (half) {
            const std::uint16_t h = ggml_runtime::float_to_half(v);
            std::memcpy(bytes.data() + 2 * i, &h, 2);
        } else {
            std::memcpy(bytes.data() + 4 * i, &v, 4);
        }
    }
    return bytes;
}

std::filesystem::path write_encoder_pack(const EncoderShape& s) {
    const auto path = bench::scratch_path("qwen-audio.gguf");
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    // Room for every tensor up front, so payloads does not reallocate while entries built from its
    // elements are collected. Each layer adds 16 tensors and the rest of the encoder 13: at 18
    // layers that is 301, within the 308 reserved.
    payloads.reserve(20 + 16 * s.layers);
    const auto F16 = ggml_runtime::GgufPackTensorType::F16, F32 = ggml_runtime::GgufPackTensorType::F32;
    auto add = [&](std::string name, std::vector<std::uint64_t> dims, bool half) {
        std::uint64_t n = 1;
        for (auto d : dims) n *= d;
        // Scaling by the first dimension, a matrix's input width, keeps the size of its output
        // sums from growing with that width. At 896 inputs the weights lie within about ±0.033.
        payloads.push_back(random_bytes(n, 1.0f / std::sqrt(float(dims[0])), half));
        tensors.push_back({std::move(name), std::move(dims), payloads.back(), half ? F16 : F32});
    };
    // F is the mel axis after three halvings, rounded up: 128 mels become 64, 32, then 16.
    // conv_out takes the channels at each of those positions as one row, 480 * 16 = 7,680 values.
    const std::uint64_t C = s.channels, F = (s.mels + 7) / 8;
    add("audio.conv.1.weight", {3, 3, 1, C}, false);
    add("audio.conv.1.bias", {C}, false);
    add("audio.conv.2.weight", {3, 3, C, C}, false);
    add("audio.conv.2.bias", {C}, false);
    add("audio.conv.3.weight", {3, 3, C, C}, false);
    add("audio.conv.3.bias", {C}, false);
    add("audio.conv_out.weight", {C * F, s.d}, true);
    add("audio.ln_post.weight", {s.d}, false);
    add("audio.ln_post.bias", {s.d}, false);
    add("audio.proj1.weight", {s.d, s.d}, true);
    add("audio.proj1.bias", {s.d}, false);
    add("audio.proj2.weight", {s.d, s.output}, true);
    add("audio.proj2.bias", {s.output}, false);
    for (std::uint64_t i = 0; i < s.layers; ++i) {
        const std::string p = "audio.blk." + std::to_string(i) + ".";
        for (const char* n : {"attn_norm.weight", "attn_norm.bias", "attn_q.bias", "attn_k.bias", "attn_v.bias", "attn_out.bias", "ffn_norm.weight",
                              "ffn_norm.bias", "ffn_down.bias"}) {
            add(p + n, {s.d}, false);
        }
        for (const char* n : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_out.weight"}) add(p + n, {s.d, s.d}, true);
        add(p + "ffn_up.weight", {s.d, s.ffn}, true);
        add(p + "ffn_up.bias", {s.ffn}, false);
        add(p + "ffn_down.weight", {s.ffn, s.d}, true);
    }
    ggml_runtime::PackMetadataMap metadata;
    metadata["general.architecture"].v = std::string("vestral-bench-qwen-audio");
    if (auto ok = ggml_runtime::write_gguf_pack(path, metadata, tensors); !ok) {
        std::fprintf(stderr, "audio encoder pack write failed: %s\n", ok.error().to_string().c_str());
        std::exit(1);
    }
    return path;
}

// Multiply-adds × 2 of one pass: the three stride-2 convolutions per 100-frame window, conv_out,
// the layers' projections and attention over all rows, and the two output projections.
double encoder_flops(const EncoderShape& s) {
    // A partly filled window counts as a whole one. Each gives 13 rows, since its 100 frames
    // shrink to 50, 25 and then 13 (rounded up) through the convolutions.
    const double windows = double((s.frames + 99) / 100), rows = 13.0 * windows, C = double(s.channels), d = double(s.d);
    // 9 is the 3 × 3 kernel, and each product in the brackets is one convolution's output size in
    // time and mels. The first reads a single input channel, so only the other two carry a second
    // factor C. The sizes 64, 32 and 16 are fixed for 128 mels; another mel count needs new ones.
    const double conv = windows * 9.0 * C * (50.0 * 64.0 + 25.0 * 32.0 * C + 13.0 * 16.0 * C);
    const double conv_out = rows * C * double((s.mels + 7) / 8) * d;
    // 4 d² covers the query, key, value and output matrices, 2 d ffn the feed-forward pair, and 2
    // rows² d the attention scores and the weighted sum of values. At the full shape that is about
    // 3.76e9 + 0.27e9 multiply-adds a layer.
    const double layer = rows * (4.0 * d * d + 2.0 * d * double(s.ffn)) + 2.0 * rows * rows * d;
    const double head = rows * (d * d + d * double(s.output));
    return 2.0 * (conv + conv_out + double(s.layers) * layer + head);
}

// machine is borrowed from the caller of register_qwen_audio_encoder_benchmarks and must outlive
// the benchmark runs. seconds carries results from one run to the next, for the speed-up.
struct EncoderBench {
    const bench::Machine* machine;
    EncoderShape shape;
    std::filesystem::path pack;
    std::map<int, double> seconds;  // per pass, by thread count
};

// Set at registration. encoder_setup reads the shape and pack path through it, so no pass may run
// before the benchmarks are registered.
EncoderBench* g_encoder = nullptr;

// The encoder's weights and runner for one thread count, made once.
struct EncoderSetup {
    QwenAudioEncoderConfig config;
    models::qwen::QwenAudioEncoderWeights weights;
    models::qwen::QwenAudioEncoderRunner runner;
};

// A std::map does not move its entries on insertion, so a returned reference stays valid when
// another thread count is added later.
EncoderSetup& encoder_setup(int threads) {
    static std::map<int, EncoderSetup> setups;
    if (auto it = setups.find(threads); it != setups.end()) return it->second;
    const EncoderShape& s = g_encoder->shape;
    // Runners take their thread count from the environment when they are made.
    ::setenv("VESTRAL_GGML_CPU_THREADS", std::to_string(threads).c_str(), 1);
    auto source = ggml_runtime::open_runtime_source(g_encoder->pack);
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    const QwenAudioEncoderConfig config{s.mels, s.layers, s.d, s.heads, s.output};
    auto weights = models::qwen::load_qwen_audio_encoder_weights(*reader, config);
    auto runner = models::qwen::new_qwen_audio_encoder_runner(*source, ggml_runtime::GraphBackendKind::Cpu);
    ::unsetenv("VESTRAL_GGML_CPU_THREADS");
    if (!weights || !runner) {
        std::fprintf(stderr, "audio encoder setup failed: %s\n", (!weights ? weights.error() : runner.error()).to_string().c_str());
        std::exit(1);
    }
    return setups.emplace(threads, EncoderSetup{config, std::move(*weights), std::move(*runner)}).first->second;
}

void encoder(benchmark::State& state) {
    EncoderBench& b = *g_encoder;
    const int threads = static_cast<int>(state.range(0));
    const EncoderShape& s = b.shape;
    models::qwen::QwenLogMel features;
    features.n_mels = s.mels;
    features.n_frames = s.frames;
    const auto raw = random_bytes(s.mels * s.frames, 1.0f, false);
    features.values.resize(s.mels * s.frames);
    std::memcpy(features.values.data(), raw.data(), raw.size());
    double total = 0;
    // The first pass for a thread count also builds its setup inside this loop. The counters use
    // only the sum of the pass times, which excludes that work; the benchmark's own wall time
    // includes it.
    for (auto _ : state) total += qwen_audio_encoder_pass_seconds(features, threads);
    const double per_pass = total / double(state.iterations());
    const double gflops = encoder_flops(s) / per_pass / 1e9;
    state.counters["rows"] = 13.0 * double((s.frames + 99) / 100);
    state.counters["GFLOP_per_s"] = gflops;
    // The divisor is the one-thread peak at every thread count, so a run on 8 threads can show a
    // share above 1.
    state.counters["fma_peak_share_1t"] = gflops / b.machine->fma_gflops_1;
    b.seconds[threads] = per_pass;
    // The speed-up needs an earlier one-thread run. Without one both counters are left out, and
    // the contains check keeps operator[] from inserting a zero time. With 2.0 s on one thread and
    // 0.4 s on eight, the speed-up is 5.
    if (threads > 1 && b.seconds.contains(1)) {
        state.counters["speedup_over_1t"] = b.seconds[1] / per_pass;
        state.counters["machine_peak_ratio"] = b.machine->fma_gflops_all / b.machine->fma_gflops_1;
    }
}

}  // namespace

double qwen_audio_encoder_pass_seconds(const models::qwen::QwenLogMel& features, int threads) {
    // Fetched before the clock starts, so loading weights and making a runner are not part of the
    // returned time.
    EncoderSetup& setup = encoder_setup(threads);
    const auto start = std::chrono::steady_clock::now();
    auto out = models::qwen::run_qwen_audio_encoder(setup.runner, setup.weights, setup.config, features);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!out) {
        std::fprintf(stderr, "audio encoder failed: %s\n", out.error().to_string().c_str());
        std::exit(1);
    }
    benchmark::DoNotOptimize(out);
    return seconds;
}

void register_qwen_audio_encoder_benchmarks(const bench::Machine& machine, bool smoke, int iterations) {
    // Static because the benchmarks and the exit handler use it after this function returns. It is
    // initialised once, so a second call would keep the first machine and shape.
    static EncoderBench bench{&machine, shape(smoke), {}, {}};
    bench.pack = write_encoder_pack(bench.shape);
    g_encoder = &bench;
    // Registered after the static above is built, so at exit it runs before that object is
    // destroyed and can still read the path. The error_code overload keeps a failed removal from
    // throwing during exit.
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove(g_encoder->pack, ignored);
    });
    // One thread is listed first because encoder() compares later thread counts with its stored
    // time.
    bench::over_threads(benchmark::RegisterBenchmark("encoder/f16", encoder), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
}

}  // namespace vestral
