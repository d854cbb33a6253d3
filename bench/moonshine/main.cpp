// vestral-bench-moonshine: the Moonshine encoder and decoder on seeded random f32 weights at the
// base model's encoder shape (d 288, 8 heads, 6 + 6 layers, ffn 1152, vocab 32768, 194 positions)
// beside the machine's measured FMA peak and read bandwidth.
//   encoder/threads:N   30 s of samples through the stem and the layers, rows read back: the layers'
//                       projection GFLOP/s as a share of the FMA peak at the same thread count, the
//                       same with the attention products counted too, the stem's share of the
//                       encoder's time, and the 8/1 speed-up beside the machine's 8/1 peak ratio
//   decode_step/threads:N  one incremental step after 40 of 193 positions on N threads (1 and 8);
//                       the decoder's weight bytes over the step's time as a share of the machine's
//                       read bandwidth (all threads, at the start) and of the bandwidth on N threads
//                       measured before each step by the same read pass, under the same load
//                       (median step over median pass); the same with the cross and self-attention
//                       caches the step reads counted too, also as step_read_share
//   request_30s/threads:N  30 s of samples through the encoder, the cross caches and 100 greedy
//                       steps on N threads (1 and 8): each stage's share of their sum
//   serve_batch/width:W W requests of 1 s (40 encoder rows, a budget of 193 tokens) decoded together
//                       by the family's serve-batch hooks on the engine, 8 CPU threads: the tokens
//                       the requests keep per second (random weights soon repeat one token, and the
//                       repeat guard drops the tail it decoded)
// Full run: vestral-bench-moonshine; --smoke runs a d 64, 1 + 1 layer slice over 1 s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../ggml/machine.h"
#include "ggml.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/runner_options.h"
#include "models/moonshine/decoder.h"
#include "models/moonshine/encoder.h"
#include "models/moonshine/serve_batch_route.h"
#include "packs/gguf_write.h"
#include "packs/runtime_source.h"
#include "registry/pack_handle.h"
#include "shared/smoke_flag.h"
#include "shared/random_pack.h"
#include "shared/random_values.h"
#include "shared/scratch_path.h"
#include "shared/serve_together.h"
#include "shared/step_beside_read.h"
#include "shared/thread_counts.h"

namespace {

using namespace vestral;
using namespace vestral::models::moonshine;
using Clock = std::chrono::steady_clock;

bench::Machine g_machine;
bench::FmaPeaks g_fma;
bool g_smoke = false;

MoonshineGeometry geometry() {
    if (g_smoke) return {512, 64, 1, 1, 4, 16, 8, 256, 256, 194, 1, 2, 16000, 10000.0f};
    return {32768, 288, 6, 6, 8, 36, 32, 1152, 1152, 194, 1, 2, 16000, 10000.0f};
}

std::uint64_t samples() { return g_smoke ? 16000 : 480000; }

bench::RandomValues random_f32(29);

using bench::fail;

// Every tensor the runtime binds, f32, with the stem kernels beside it.
std::filesystem::path write_pack(MoonshineStemKernels& kernels) {
    const MoonshineGeometry g = geometry();
    const std::uint64_t d = g.d_model, fe = g.encoder_ffn_dim, fd = g.decoder_ffn_dim;
    const auto path = bench::scratch_path("moonshine.gguf");
    std::filesystem::remove(path);
    std::vector<std::vector<float>> payloads;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    payloads.reserve(16 + 10 * g.encoder_layers + 15 * g.decoder_layers);
    auto add = [&](std::string name, std::vector<std::uint64_t> dims, float scale, float offset = 0.0f) {
        std::uint64_t n = 1;
        for (auto x : dims) n *= x;
        payloads.push_back(random_f32(n, scale, offset));
        const auto& p = payloads.back();
        tensors.push_back({std::move(name), std::move(dims), {reinterpret_cast<const unsigned char*>(p.data()), p.size() * 4},
                           ggml_runtime::GgufPackTensorType::F32});
    };
    kernels = {random_f32(127 * d, 0.09f), random_f32(7 * d * 2 * d, 0.03f), random_f32(3 * 2 * d * d, 0.03f), {127, 1, d}, {7, d, 2 * d}, {3, 2 * d, d}};
    add("enc.conv2.bias", {2 * d}, 0.1f);
    add("enc.conv3.bias", {d}, 0.1f);
    for (const char* n : {"enc.groupnorm.weight", "enc.out_norm.weight", "dec.out_norm.weight"}) add(n, {d}, 0.1f, 1.0f);
    add("enc.groupnorm.bias", {d}, 0.1f);
    add("dec.emb.weight", {d, g.vocab_size}, 0.1f);
    const float w = 1.0f / std::sqrt(float(d));
    for (std::uint64_t l = 0; l < g.encoder_layers; ++l) {
        const std::string p = fmt::format("enc.blk.{}.", l);
        for (const char* n : {"attn_norm.weight", "ffn_norm.weight"}) add(p + n, {d}, 0.1f, 1.0f);
        for (const char* n : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_o.weight"}) add(p + n, {d, d}, w);
        add(p + "ffn_up.weight", {d, fe}, w);
        add(p + "ffn_up.bias", {fe}, 0.1f);
        add(p + "ffn_down.weight", {fe, d}, 1.0f / std::sqrt(float(fe)));
        add(p + "ffn_down.bias", {d}, 0.1f);
    }
    for (std::uint64_t l = 0; l < g.decoder_layers; ++l) {
        const std::string p = fmt::format("dec.blk.{}.", l);
        for (const char* n : {"attn_norm.weight", "cross_norm.weight", "ffn_norm.weight"}) add(p + n, {d}, 0.1f, 1.0f);
        for (const char* n : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_o.weight", "cross_q.weight", "cross_k.weight", "cross_v.weight",
                              "cross_o.weight"}) {
            add(p + n, {d, d}, w);
        }
        add(p + "ffn_up.weight", {d, 2 * fd}, w);
        add(p + "ffn_up.bias", {2 * fd}, 0.1f);
        add(p + "ffn_down.weight", {fd, d}, 1.0f / std::sqrt(float(fd)));
        add(p + "ffn_down.bias", {d}, 0.1f);
    }
    ggml_runtime::PackMetadataMap metadata;
    metadata["general.architecture"].v = std::string("vestral-bench-moonshine");
    if (auto ok = ggml_runtime::write_gguf_pack(path, metadata, tensors); !ok) fail(ok.error().to_string());
    return path;
}

std::optional<std::filesystem::path> g_pack;
MoonshineStemKernels g_kernels;

// The runner's thread count is taken when it is built; one runtime lives at a time.
std::unique_ptr<MoonshineRuntime> load(int threads) {
    if (!g_pack) g_pack = write_pack(g_kernels);
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    auto source = ggml_runtime::open_runtime_source(*g_pack);
    if (!source) fail(source.error().message);
    auto rt = build_moonshine_runtime(geometry(), g_kernels, *source, ggml_runtime::GraphBackendKind::Cpu);
    if (!rt) fail(rt.error().to_string());
    return std::move(*rt);
}

const std::vector<float>& wave() {
    static const std::vector<float> w = random_f32(samples(), 0.3f);
    return w;
}

// The layers' projections over the encoder's frames.
double layer_flops(std::uint64_t frames) {
    const MoonshineGeometry g = geometry();
    const double d = double(g.d_model), f = double(g.encoder_ffn_dim), t = double(frames);
    return double(g.encoder_layers) * 2.0 * t * (4 * d * d + 2 * d * f);
}

// The attention's two products per layer (scores K·Q and context V·P, every head), which the
// layers' time holds beside the projections.
double attention_flops(std::uint64_t frames) {
    const MoonshineGeometry g = geometry();
    const double t = double(frames);
    return double(g.encoder_layers) * 2.0 * 2.0 * t * t * double(g.d_model);
}

std::map<int, double> g_encoder_seconds;

double best_encoder(MoonshineRuntime& rt, std::span<const float> audio, benchmark::State* state) {
    return bench::best_timed(state, [&] {
        const auto t0 = Clock::now();
        auto out = run_moonshine_encoder(rt, audio);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!out) fail(out.error().to_string());
        benchmark::DoNotOptimize(out->rows.data());
        return s;
    });
}

void encoder(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    auto rt = load(threads);
    const std::uint64_t frames = *moonshine_encoder_frame_count(samples());
    const double best = best_encoder(*rt, wave(), &state);
    // The stem alone: the same runtime with its layers taken away.
    auto layers = std::move(rt->encoder);
    rt->encoder.clear();
    const double stem = best_encoder(*rt, wave(), nullptr);
    rt->encoder = std::move(layers);
    // The layer projections' own time: their products, the only ones with f32 weights (the stem's kernels
    // are f16, attention is fused).
    const double projections = bench::product_node_seconds(GGML_TYPE_F32, [&] {
        if (auto out = run_moonshine_encoder(*rt, wave()); !out) fail(out.error().to_string());
    });
    const double gflops = layer_flops(frames) / (best - stem) / 1e9;
    const double all_gflops = (layer_flops(frames) + attention_flops(frames)) / (best - stem) / 1e9;
    const double peak = g_fma.at(threads);
    state.counters["best_ms"] = best * 1e3;
    state.counters["stem_share_of_encoder"] = stem / best;
    state.counters["layer_gemm_GFLOP_per_s"] = gflops;
    state.counters[bench::thread_counter("fma_peak_share", threads)] = gflops / peak;
    // The same flops over the product nodes' own wall time alone.
    state.counters[bench::thread_counter("layer_gemm_nodes_fma_peak_share", threads)] =
        layer_flops(frames) / projections / 1e9 / peak;
    // With the attention products counted too: every matrix product of the layers' time.
    state.counters[bench::thread_counter("all_products_fma_peak_share", threads)] = all_gflops / peak;
    g_encoder_seconds[threads] = best;
    if (threads > 1) {
        if (auto one = g_encoder_seconds.find(1); one != g_encoder_seconds.end()) {
            state.counters["speedup_over_1t"] = one->second / best;
            state.counters[bench::thread_counter("machine", threads) + "_peak_ratio"] = g_fma.at(threads) / g_fma.at(1);
        }
    }
}

// What one step reads: the decoder's f32 weights (six d × d products a layer, the feed-forward pair
// and the head) and every layer's f32 cross keys and values over the encoder's frames and f16
// self-attention planes over the whole span, which the one-token graph views whole.
double step_weight_bytes() {
    const MoonshineGeometry g = geometry();
    const double d = double(g.d_model), fd = double(g.decoder_ffn_dim);
    return 4.0 * (double(g.decoder_layers) * (6 * d * d + 3 * d * fd) + d * double(g.vocab_size));
}
double step_cache_bytes(const MoonshineRuntime& rt) {
    const double d = double(rt.geometry.d_model);
    return double(rt.geometry.decoder_layers) * 2.0 * d * (4.0 * double(rt.cross_frames) + 2.0 * double(rt.self_logical));
}

void decode_step(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    auto rt = load(threads);
    auto rows = run_moonshine_encoder(*rt, wave());
    if (!rows) fail(rows.error().to_string());
    if (auto ok = populate_moonshine_cross_cache(*rt, *rows); !ok) fail(ok.error().to_string());
    constexpr std::uint64_t kPosition = 40;
    for (std::uint64_t p = 0; p < kPosition; ++p) {
        if (auto ok = run_moonshine_incremental_step(*rt, 3, p); !ok) fail(ok.error().to_string());
    }
    double best = 1e30;
    const bench::StepBesideRead t = bench::time_step_beside_read(state, threads, [&] {
        const double s = bench::seconds_of([&] {
            auto logits = run_moonshine_incremental_step(*rt, 3, kPosition);
            if (!logits) fail(logits.error().to_string());
            benchmark::DoNotOptimize(logits->data());
        });
        best = std::min(best, s);
    });
    const double weight_bytes = step_weight_bytes();
    const double gbs = weight_bytes / best / 1e9;
    state.counters["best_us"] = best * 1e6;
    state.counters["weight_GB_per_s"] = gbs;
    state.counters["read_bandwidth_share"] = gbs / g_machine.read_gbs_all;
    state.counters["median_step_us"] = t.step_seconds * 1e6;
    const std::string at = fmt::format("_beside_{}t", threads);
    state.counters["read_GB_per_s" + at] = t.read_gbs;
    state.counters["read_bandwidth_share" + at] = weight_bytes / t.step_seconds / 1e9 / t.read_gbs;
    const double step_bytes = weight_bytes + step_cache_bytes(*rt);
    state.counters["with_caches_read_bandwidth_share" + at] = step_bytes / t.step_seconds / 1e9 / t.read_gbs;
    bench::report_step_read_share(state, step_bytes, t);
}

// 30 s of samples as the executor runs them on N threads: the encoder (its stem is the front end,
// on the raw samples), the cross caches filled from its rows, and the greedy steps from [bos] (the
// first builds the one-token graph; a released model of this shape decodes about 100 tokens of
// 30 s of speech). The bench is at the model's own depth: nothing is scaled.
void request_30s(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    auto rt = load(threads);
    const std::uint64_t steps = g_smoke ? 4 : 100;
    auto once = [&] {
        std::optional<MoonshineEncoderOutput> rows;
        const double t_encoder = bench::seconds_of([&] {
            auto out = run_moonshine_encoder(*rt, wave());
            if (!out) fail(out.error().to_string());
            rows.emplace(std::move(*out));
        });
        const double t_cross = bench::seconds_of([&] {
            if (auto ok = populate_moonshine_cross_cache(*rt, *rows); !ok) fail(ok.error().to_string());
        });
        const double t_decode = bench::seconds_of([&] {
            for (std::uint64_t p = 0; p < steps; ++p) {
                auto logits = run_moonshine_incremental_step(*rt, p == 0 ? 1 : 3 + static_cast<std::uint32_t>(p), p);
                if (!logits) fail(logits.error().to_string());
            }
        });
        return std::vector<double>{t_encoder, t_cross, t_decode};
    };
    const std::vector<double> t = bench::best_stage_seconds(state, once);
    bench::report_stage_shares(state, {{"encoder", t[0]}, {"cross_cache", t[1]}, {"decode", t[2]}});
}

void serve_batch_widths(benchmark::State& state) {
    const std::uint64_t width = static_cast<std::uint64_t>(state.range(0));
    if (!g_pack) g_pack = write_pack(g_kernels);
    auto source = ggml_runtime::open_runtime_source(*g_pack);
    if (!source) fail(source.error().message);
    const MoonshineGeometry g = geometry();
    auto tokenizer = std::make_shared<MoonshineTokenizer>();
    for (std::uint64_t i = 0; i < g.vocab_size; ++i) tokenizer->id_to_token.push_back(fmt::format("\u2581t{}", i));
    auto model = std::make_shared<const MoonshineServeBatchModel>(MoonshineServeBatchModel{registry::clone_runtime_source(*source), g, tokenizer});
    const std::uint64_t frames = *moonshine_encoder_frame_count(16000);
    std::vector<MoonshineServeBatchRequest> requests;
    for (std::uint64_t i = 0; i < width; ++i) {
        MoonshineEncoderOutput rows{random_f32(frames * g.d_model, 1.0f), frames, g.d_model};
        auto r = moonshine_serve_batch_request(model, std::move(rows), "bench", ggml_runtime::GraphBackendKind::Cpu, {}, ggml_runtime::new_job_cancel_token());
        if (!r) fail(r.error().to_string());
        r->gpu_class = true;
        requests.push_back(std::move(*r));
    }
    const ggml_runtime::JobCpuThreadsGuard guard(8);
    // W requests of one decoder state queued at once on an engine of width W.
    state.counters["kept_tokens_per_s"] =
        bench::best_serve_together_rate<MoonshineServeBatchFamily>(state, requests, [](const MoonshineGreedyResult& output) { return output.token_ids.size(); });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = bench::take_smoke_flag(argc, argv, g_smoke);
    bench::take_threads_flag(args);
    // The sandboxed pack parse would re-run this program as its helper.
    ::setenv("VESTRAL_GGUF_C_PARSER_SANDBOX", "off", 0);
    // Graph building admits host state through the memory broker of a services scope.
    execution::NativeExecutionServices services;
    auto scope = execution::capture_and_enter_request_scope(services);
    g_machine = bench::measure_machine(g_smoke);
    g_fma = bench::FmaPeaks(g_machine.fma_gflops_1, bench::thread_counts({1, 8}), g_smoke ? 0.02 : 0.3);
    std::printf("machine: FMA peak %.1f GFLOP/s (1 thread)%s; read %.1f GB/s (%d threads)\n", g_machine.fma_gflops_1,
                g_fma.describe().c_str(), g_machine.read_gbs_all, g_machine.threads);
    const int iterations = g_smoke ? 1 : 3;
    bench::over_threads(benchmark::RegisterBenchmark("encoder", encoder), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
    bench::over_threads(benchmark::RegisterBenchmark("decode_step", decode_step), {1, 8})->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(g_smoke ? 2 : 100);
    bench::over_threads(benchmark::RegisterBenchmark("request_30s", request_30s), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
    benchmark::RegisterBenchmark("serve_batch", serve_batch_widths)
        ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->ArgName("width")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    if (g_pack) {
        std::error_code ignored;
        std::filesystem::remove(*g_pack, ignored);
    }
    return 0;
}
