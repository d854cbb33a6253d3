// vestral-bench-firered: the FireRed AED conformer encoder and attention decoder on seeded random
// weights (matrices f16) at d 1280, 20 heads, ffn 5120 (two layers of each stack, vocab 7,832),
// beside the machine's measured FMA peak and read bandwidth.
//   encoder/threads:N    30 s of fbank frames (3000 × 80) to 750 rows, fused relative attention:
//                        GFLOP/s of every product as a share of the FMA peak at the same thread count;
//                        the 8/1 speed-up beside the machine's own 8/1 peak ratio
//   encoder_decomposed   the same at 8 threads (the most --threads lists) with the accelerators' decomposed relative attention:
//                        its time over the fused run's
//   decode_step/threads:N  one step on the reusable one-token graph over 750 cross rows, on N threads
//                        (1 and 8): the bytes the best step reads (the f16 weights and the f32 cross
//                        keys and values) over its time against the read bandwidth, and the weights'
//                        part alone; step_read_share: those and the f16 self span over the median
//                        step, against a read pass on as many threads before each step
//   request_30s/threads:N  30 s through the fbank, the encoder, the cross keys and values, the first
//                        step and 100 greedy steps on N threads, scaled to the released 16 + 16
//                        layers: each stage's share of their sum
//   firered_llm_request  with --llm instead: a FireRed LLM request's stage shares (firered/llm_request.cpp)
// Full run: vestral-bench-firered [--llm]; --smoke runs a d 64 slice over 200 frames.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../ggml/machine.h"
#include "firered/llm_request.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/runner_options.h"
#include "models/firered_aed/decoder/decode_step.h"
#include "models/firered_aed/decoder/decoder_runtime.h"
#include "models/firered_aed/encoder/encoder_graph.h"
#include "models/firered_aed/encoder/encoder_runtime.h"
#include "models/firered_aed/executor/request_features.h"
#include "models/firered_aed/import/runtime_contract.h"
#include "packs/runtime_source.h"
#include "shared/encoder_threads.h"
#include "shared/model_bench_main.h"
#include "shared/random_pack.h"
#include "shared/smoke_flag.h"
#include "shared/step_beside_read.h"

namespace {

using namespace vestral;
using namespace vestral::models::firered_aed;
using Clock = std::chrono::steady_clock;
using bench::fail;

bench::ModelBenchMachine g_measured;
bool g_smoke = false;

FireRedConfig aed_config() {
    FireRedConfig c;
    c.encoder_n_layers = 2;
    c.d_model = g_smoke ? 64 : 1280;
    c.n_heads = g_smoke ? 2 : 20;
    c.head_dim = c.d_model / c.n_heads;
    c.ffn_dim = 4 * c.d_model;
    c.conv_kernel = g_smoke ? 3 : 33;
    c.subsample_channels = g_smoke ? 8 : 32;
    c.feature_dim = 80;
    c.subsample_out_dim = c.subsample_channels * firered_subsampled_width(c.feature_dim);
    c.pe_len = 4999;
    c.decoder_n_layers = g_smoke ? 1 : 2;
    c.decoder_ffn_dim = 4 * c.d_model;
    c.decoder_pe_len = 5000;
    c.vocab_size = g_smoke ? 64 : 7832;
    c.sos_token_id = 3;
    c.eos_token_id = 4;
    return c;
}

std::uint64_t fbank_frames() { return g_smoke ? 200 : 3000; }

bench::RandomValues random_f32(31);

// Every runtime tensor of the contract at its dims: rank-1 tensors f32 (gains near 1), the rest f16.
std::filesystem::path write_pack() {
    std::vector<bench::RandomPackTensor> tensors;
    for (const auto& entry : build_firered_aed_tensor_contract(aed_config())) {
        std::vector<std::uint64_t> dims;
        if (const auto* e = std::get_if<registry::ExactDims>(&entry.rule)) dims = e->dims;
        else if (const auto* v = std::get_if<registry::VectorLen>(&entry.rule)) dims = {v->n};
        else fail("unexpected shape rule for " + entry.tensor);
        const bool vector = dims.size() == 1;
        const bool gain = entry.tensor.ends_with("norm.weight") || entry.tensor.ends_with("ln.weight");
        tensors.push_back({entry.tensor, dims, !vector, vector ? 0.1f : 1.0f / std::sqrt(float(dims[0])), gain ? 1.0f : 0.0f});
    }
    return bench::write_random_pack("firered", tensors, random_f32);
}

std::optional<std::filesystem::path> g_pack_path;  // removed at the end of the run

const ggml_runtime::RuntimeSource& source() {
    static const ggml_runtime::RuntimeSource s = [] {
        g_pack_path = write_pack();
        auto opened = ggml_runtime::open_runtime_source(*g_pack_path);
        if (!opened) fail(opened.error().message);
        return std::move(*opened);
    }();
    return s;
}

// Products of the subsampling, and of one block and its relative positions, at T rows.
double stem_flops() {
    const FireRedConfig c = aed_config();
    const double F = double(fbank_frames() + 6), T = double(firered_encoder_frames(fbank_frames())), d = double(c.d_model), C = double(c.subsample_channels),
                 W1 = double((c.feature_dim - 1) / 2), W2 = double(firered_subsampled_width(c.feature_dim));
    return 2 * ((F - 1) / 2) * W1 * C * 9 + 2 * T * W2 * C * C * 9 + 2 * T * C * W2 * d;
}
double block_flops() {
    const FireRedConfig c = aed_config();
    const double T = double(firered_encoder_frames(fbank_frames())), d = double(c.d_model), f = double(c.ffn_dim), R = 2 * T - 1;
    return 2 * 2 * T * d * f * 2 + 2 * 4 * T * d * d + 2 * R * d * d + 2 * T * (T + R + T) * d + 2 * T * d * 4 * d + 2 * T * 2 * d * double(c.conv_kernel) +
           2 * T * 2 * d * d;
}
double encoder_flops() { return stem_flops() + double(aed_config().encoder_n_layers) * block_flops(); }

bench::EncoderThreads g_encoder;

double time_encoder(benchmark::State& state, int threads, bool decomposed) {
    const FireRedConfig c = aed_config();
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    auto rt = build_firered_conformer_encoder_runtime(source(), c, ggml_runtime::GraphBackendKind::Cpu);
    if (!rt) fail(rt.error().to_string());
    (*rt)->decomposed_attention = decomposed;
    const std::vector<float> features = random_f32(fbank_frames() * c.feature_dim, 1.0f);
    if (auto warm = run_firered_aed_encoder_graph(**rt, features, fbank_frames()); !warm) fail(warm.error().to_string());
    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto out = run_firered_aed_encoder_graph(**rt, features, fbank_frames());
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!out) fail(out.error().to_string());
        benchmark::DoNotOptimize(out->data.data());
        best = std::min(best, s);
    }
    state.counters["best_ms"] = best * 1e3;
    return best;
}

void encoder(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const double best = time_encoder(state, threads, false);
    g_encoder.record(state, threads, best, encoder_flops(), g_measured);
}

void encoder_decomposed(benchmark::State& state) {
    const int threads = bench::widest_thread_count({1, 8});
    const double best = time_encoder(state, threads, true);
    if (const double* fused = g_encoder.at(threads)) state.counters["decomposed_over_fused"] = best / *fused;
}

// The f16 matrices one step multiplies: every layer's self q, k, v and output, cross q and output
// (the cross keys and values were computed once), the feed-forward pair; and the output projection.
double step_layer_weight_bytes() {
    const FireRedConfig c = aed_config();
    const double d = double(c.d_model), f = double(c.decoder_ffn_dim);
    return 2 * double(c.decoder_n_layers) * (6 * d * d + 2 * d * f);
}
double head_bytes() { return 2 * double(aed_config().d_model) * double(aed_config().vocab_size); }
double step_weight_bytes() { return step_layer_weight_bytes() + head_bytes(); }

// Every layer's f32 cross keys and values, which each step's cross-attention reads whole.
double step_cross_kv_bytes(std::uint64_t frames) {
    const FireRedConfig c = aed_config();
    return 4 * 2 * double(c.decoder_n_layers) * double(frames) * double(c.d_model);
}
// Every layer's f16 self keys and values over the span, which the one-token graph views whole.
double step_self_kv_bytes(std::uint64_t positions) {
    const FireRedConfig c = aed_config();
    return 2 * 2 * double(c.decoder_n_layers) * double(positions) * double(c.d_model);
}

std::unique_ptr<FireRedAedDecoderRuntime> decoder_runtime(std::uint64_t self_positions) {
    auto rt = build_firered_aed_decoder_runtime(source(), aed_config(), self_positions, ggml_runtime::GraphBackendKind::Cpu);
    if (!rt) fail(rt.error().to_string());
    return std::move(*rt);
}

void step_on(FireRedAedDecoderRuntime& rt, std::span<const std::uint32_t> prompt, std::span<const std::uint32_t> generated) {
    auto out = decode_step_firered_aed(rt, prompt, generated);
    if (!out) fail(out.error().to_string());
    benchmark::DoNotOptimize(out->logits.data());
}

// One step on the reusable graph after ten, rewritten in place each run (the cached count set
// back), with a read pass on as many threads before each.
void decode_step(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const FireRedConfig c = aed_config();
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    const std::uint64_t frames = firered_encoder_frames(fbank_frames()), warm_steps = 10;
    auto rt = decoder_runtime(frames);
    const std::vector<float> rows = random_f32(frames * c.d_model, 1.0f);
    const std::vector<std::uint32_t> prompt{c.sos_token_id};
    if (auto ok = populate_firered_aed_cross_kv(*rt, rows, frames); !ok) fail(ok.error().to_string());
    std::vector<std::uint32_t> generated;
    step_on(*rt, prompt, generated);
    for (std::uint64_t step = 0; step < warm_steps; ++step) {
        generated.push_back(5 + static_cast<std::uint32_t>(step % (c.vocab_size - 5)));
        step_on(*rt, prompt, generated);
    }
    double best = 1e30;
    const std::uint64_t cached = rt->decoded_prefix - 1;
    const bench::StepBesideRead t = bench::time_step_beside_read(state, threads, [&] {
        rt->decoded_prefix = cached;
        best = std::min(best, bench::seconds_of([&] { step_on(*rt, prompt, generated); }));
    });
    bench::report_step_read_share(state, step_weight_bytes() + step_cross_kv_bytes(frames) + step_self_kv_bytes(rt->self_positions), t);
    // The figures from before, on the best step: step_us is that step's time, the self span left out.
    const double read_bytes = step_weight_bytes() + step_cross_kv_bytes(frames);
    state.counters["step_us"] = best * 1e6;
    state.counters["read_GB_per_s"] = read_bytes / best / 1e9;
    state.counters["bandwidth_share"] = read_bytes / best / 1e9 / g_measured.machine.read_gbs_all;
    state.counters["weight_bandwidth_share"] = step_weight_bytes() / best / 1e9 / g_measured.machine.read_gbs_all;
    state.counters["read_MB"] = read_bytes / 1e6;
}

// The released AED-L model's 16 encoder and 16 decoder layers, which the bench's slice (two of each)
// stands for: each stage's time split by its work between the layers and the rest (the stem's
// products, the head's bytes), the layers' part scaled to 16.
constexpr double kReleasedLayers = 16;

// 30 s through the executor's calls on N threads: the normalised fbank, the encoder, the cross keys
// and values filled from its rows, the first step over [sos] and 100 greedy steps on the reusable
// graph (self span of the encoder's rows, as decode_step), at the released depth.
void request_30s(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const FireRedConfig c = aed_config();
    const std::uint64_t steps = g_smoke ? 4 : 100;
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    auto encoder = build_firered_conformer_encoder_runtime(source(), c, ggml_runtime::GraphBackendKind::Cpu);
    if (!encoder) fail(encoder.error().to_string());
    const std::uint64_t frames = firered_encoder_frames(fbank_frames());
    auto decoder = decoder_runtime(frames);
    const FireRedAedPackModel model{c, {}, std::vector<float>(c.feature_dim, -10.0f), std::vector<float>(c.feature_dim, 0.2f)};
    const audio::AudioBuffer audio{audio::AudioSamples::shared(random_f32(fbank_frames() * 160 + 240, 0.3f)), 16000, 1};
    const std::vector<std::uint32_t> prompt{c.sos_token_id};
    auto once = [&] {
        std::optional<FireRedAedFeatures> features;
        const double t_frontend = bench::seconds_of([&] {
            auto out = firered_aed_request_features(model, audio);
            if (!out) fail(out.error().message);
            features.emplace(std::move(*out));
        });
        std::optional<FireRedEncoderOutput> rows;
        const double t_encoder = bench::seconds_of([&] {
            auto out = run_firered_aed_encoder_graph(**encoder, features->values, features->frames);
            if (!out) fail(out.error().to_string());
            rows.emplace(std::move(*out));
        });
        const double t_cross = bench::seconds_of([&] {
            if (auto ok = populate_firered_aed_cross_kv(*decoder, rows->data, rows->frames); !ok) fail(ok.error().to_string());
        });
        std::vector<std::uint32_t> generated;
        const double t_first = bench::seconds_of([&] { step_on(*decoder, prompt, generated); });
        const double t_decode = bench::seconds_of([&] {
            for (std::uint64_t i = 0; i < steps; ++i) {
                generated.push_back(5 + static_cast<std::uint32_t>(i % (c.vocab_size - 5)));
                step_on(*decoder, prompt, generated);
            }
        });
        return std::vector<double>{t_frontend, t_encoder, t_cross, t_first, t_decode};
    };
    const std::vector<double> t = bench::best_stage_seconds(state, once);
    const double scale = kReleasedLayers / double(c.encoder_n_layers), decoder_scale = kReleasedLayers / double(c.decoder_n_layers);
    const double step_layers = step_layer_weight_bytes() + step_cross_kv_bytes(frames) + step_self_kv_bytes(frames);
    bench::report_stage_shares(state, {{"frontend", t[0]},
                                       {"encoder", bench::released_by_parts(t[1], double(c.encoder_n_layers) * block_flops(), stem_flops(), scale)},
                                       {"cross_kv", t[2] * decoder_scale},
                                       {"first_step", bench::released_by_parts(t[3], step_layers, head_bytes(), decoder_scale)},
                                       {"decode", bench::released_by_parts(t[4], step_layers, head_bytes(), decoder_scale)}});
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = bench::take_smoke_flag(argc, argv, g_smoke);
    const bool llm = bench::take_flag(args, "--llm");
    bench::run_model_bench(std::move(args), g_smoke, g_measured, [&] {
        if (llm) {
            bench::register_firered_llm_request(aed_config(), g_smoke);
        } else {
            const int iterations = g_smoke ? 1 : 3;
            bench::over_threads(benchmark::RegisterBenchmark("encoder", encoder), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
            benchmark::RegisterBenchmark("encoder_decomposed", encoder_decomposed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
            bench::over_threads(benchmark::RegisterBenchmark("decode_step", decode_step), {1, 8})->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(g_smoke ? 2 : 100);
            bench::over_threads(benchmark::RegisterBenchmark("request_30s", request_30s), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        }
    });
    std::error_code ignored;
    if (g_pack_path) std::filesystem::remove(*g_pack_path, ignored);
    return 0;
}
