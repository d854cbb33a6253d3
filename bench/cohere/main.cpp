// vestral-bench-cohere: the Cohere Transcribe encoder and decoder on seeded random weights (matrices
// f16) at d 1024, 8 heads, ffn 4096 (two layers of each stack, vocab 16,384, context 448), beside
// the machine's measured FMA peak and read bandwidth.
//   encoder/threads:N   30 s of log-mel frames (3000 × 128) to 375 rows: GFLOP/s of every matrix
//                       product and attention product as a share of the FMA peak at the same thread
//                       count; the 8/1 speed-up beside the machine's own 8/1 peak ratio
//   decode_step/threads:N  one incremental step on the reusable one-token graph after a 9-token
//                       prompt, on N threads (1 and 8): the decoder weights the best step reads over
//                       its time against the machine's read bandwidth (step_us is that step); the
//                       cross cache apart; step_read_share: the f16 weights, the f32 cross keys and
//                       values and the f16 self span over the median step, against a read pass on
//                       as many threads before each step
//   request_30s/threads:N  30 s through the log-mel, the encoder, the cross cache, the prompt's
//                       prefill and 100 greedy steps on N threads: each stage's share of their sum
//   serve_batch/width:W W requests of 2 s (16 encoder rows, a budget of 64 tokens) decoded together by
//                       the family's serve-batch hooks on the engine, 8 CPU threads: generated tokens/s
// Full run: vestral-bench-cohere; --smoke runs a d 64 slice over 80 frames.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../ggml/machine.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/runner_options.h"
#include "models/cohere/cross_cache.h"
#include "models/cohere/decode_step.h"
#include "models/cohere/decoder_runtime.h"
#include "models/cohere/decoder_weights.h"
#include "models/cohere/encoder_runtime.h"
#include "models/cohere/encoder_weights.h"
#include "models/cohere/frontend.h"
#include "models/cohere/serve_batch_lane.h"
#include "models/cohere/token_budget.h"
#include "models/cohere/tensor_contract.h"
#include "registry/pack_handle.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "shared/encoder_threads.h"
#include "shared/model_bench_main.h"
#include "shared/random_pack.h"
#include "shared/serve_together.h"
#include "shared/smoke_flag.h"
#include "shared/step_beside_read.h"

namespace {

using namespace vestral;
using namespace vestral::models::cohere;
using Clock = std::chrono::steady_clock;

bench::ModelBenchMachine g_measured;
bool g_smoke = false;
constexpr std::uint64_t kChannels = 256;
const std::vector<std::uint32_t> kPrompt{7, 4, 9, 8, 8, 5, 10, 11, 12};

CohereHyperparameters hparams() {
    if (g_smoke) return {256, 1, 64, 4, 16, 256, 9, 1, 64, 4, 16, 256, 64, 128, 512, 160, 400, 4, 16000};
    return {16384, 2, 1024, 8, 128, 4096, 9, 2, 1024, 8, 128, 4096, 448, 128, 512, 160, 400, 4, 16000};
}

std::uint64_t mel_frames() { return g_smoke ? 80 : 3000; }
std::uint64_t rows_of(std::uint64_t frames) { return (frames + 7) / 8; }

bench::RandomValues random_f32(29);

using bench::fail;

// Every tensor of the contract at its dims, the convolution kernels as an import stores them:
// matrices f16, the rest f32 with gains and variances near 1.
std::filesystem::path write_pack() {
    const CohereHyperparameters h = hparams();
    const std::uint64_t d = h.encoder_d_model, bins = (h.n_mels - 1) / 8 + 1;
    std::map<std::string, std::vector<std::uint64_t>> dims;
    for (const auto& o : cohere_tensor_obligations(h)) {
        if (const auto* e = std::get_if<registry::ExactDims>(&o.rule)) dims[o.tensor] = e->dims;
        else if (const auto* v = std::get_if<registry::VectorLen>(&o.rule)) dims[o.tensor] = {v->n};
        else if (std::holds_alternative<registry::Rank2WithDim>(o.rule)) dims[o.tensor] = {kChannels * bins, d};
        else if (o.tensor.ends_with("conv.dw.weight")) dims[o.tensor] = {h.encoder_conv_kernel, 1, d};
        else if (o.tensor.ends_with("conv.pw1.weight")) dims[o.tensor] = {1, d, 2 * d};
        else if (o.tensor.ends_with("conv.pw2.weight")) dims[o.tensor] = {1, d, d};
    }
    for (int n : {0, 2, 5}) dims["enc.pre.conv." + std::to_string(n) + ".weight"] = {3, 3, 1, kChannels};
    for (int n : {3, 6}) dims["enc.pre.conv." + std::to_string(n) + ".weight"] = {kChannels, kChannels};
    for (int n : {0, 2, 3, 5, 6}) dims["enc.pre.conv." + std::to_string(n) + ".bias"] = {kChannels};
    std::vector<bench::RandomPackTensor> tensors;
    for (const auto& [name, shape] : dims) {
        const bool matrix = shape.size() == 2 && name.ends_with(".weight") && !name.starts_with("enc.pre.conv.") && !name.ends_with("pos_bias_u");
        const bool gain = name.ends_with("norm.weight") || name.ends_with("_ln.weight") || name.ends_with("bn.weight") || name.ends_with("bn.var");
        tensors.push_back({name, shape, matrix, matrix ? 1.0f / std::sqrt(float(shape[0])) : 0.1f, gain ? 1.0f : 0.0f});
    }
    return bench::write_random_pack("cohere", tensors, random_f32);
}

struct Pack {
    std::filesystem::path path;
    ggml_runtime::RuntimeSource source;
    std::optional<ggml_runtime::GgufTensorReader> reader;
};

std::optional<std::filesystem::path> g_pack_path;  // removed at the end of the run

Pack& pack() {
    static Pack p = [] {
        const auto path = write_pack();
        g_pack_path = path;
        auto source = ggml_runtime::open_runtime_source(path);
        if (!source) fail(source.error().message);
        Pack out{path, std::move(*source), std::nullopt};
        auto reader = ggml_runtime::open_gguf_tensor_reader(out.source);
        if (!reader) fail(reader.error().to_string());
        out.reader = std::move(*reader);
        return out;
    }();
    return p;
}

// Products of the subsampling, every block and the projection at S rows.
double encoder_flops(std::uint64_t frames) {
    const CohereHyperparameters h = hparams();
    const double S = double(rows_of(frames)), d = double(h.encoder_d_model), f = double(h.encoder_ffn_dim), C = double(kChannels);
    const double t2 = double((frames + 1) / 2), m2 = double((h.n_mels + 1) / 2), t4 = double((frames + 3) / 4), m4 = double((h.n_mels + 3) / 4),
                 m8 = double((h.n_mels - 1) / 8 + 1), R = 2 * S - 1;
    double flops = 2 * t2 * m2 * C * 9 + 2 * t4 * m4 * C * (9 + C) + 2 * S * m8 * C * (9 + C) + 2 * S * C * m8 * d;
    const double block = 2 * 2 * S * d * f * 2 + 2 * 4 * S * d * d + 2 * R * d * d + 2 * S * (S + R + S) * d + 2 * S * d * 3 * d +
                         2 * S * d * double(h.encoder_conv_kernel);
    flops += double(h.encoder_n_layers) * block + 2 * S * d * double(h.decoder_d_model);
    return flops;
}

bench::EncoderThreads g_encoder;

void encoder(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const CohereHyperparameters h = hparams();
    auto weights = build_cohere_encoder_weights(*pack().reader, h);
    if (!weights) fail(weights.error().to_string());
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    auto rt = build_cohere_encoder_runtime(*weights, h, pack().source, ggml_runtime::GraphBackendKind::Cpu);
    if (!rt) fail(rt.error().to_string());
    const std::vector<float> mel = random_f32(mel_frames() * h.n_mels, 1.0f);
    const CohereEncoderFeatures features{mel, mel_frames(), h.n_mels};
    if (auto warm = run_cohere_encoder(**rt, features); !warm) fail(warm.error().to_string());
    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto out = run_cohere_encoder(**rt, features);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!out) fail(out.error().to_string());
        benchmark::DoNotOptimize(out->values.data());
        best = std::min(best, s);
    }
    g_encoder.record(state, threads, best, encoder_flops(mel_frames()), g_measured);
}

// The f16 matrices an incremental step multiplies: every layer's self and cross query, output and
// feed-forward products, and the head (the cross keys and values were computed once, into the cache).
double step_weight_bytes() {
    const CohereHyperparameters h = hparams();
    const double D = double(h.decoder_d_model), g = double(h.decoder_ffn_dim);
    return 2 * (double(h.decoder_n_layers) * (6 * D * D + 2 * D * g) + D * double(h.vocab_size));
}
double cross_cache_bytes(std::uint64_t rows) {
    const CohereHyperparameters h = hparams();
    return 2.0 * double(h.decoder_n_layers) * double(rows) * double(h.decoder_d_model) * 4;
}
// The f16 self keys and values over the whole span, which the one-token graph views under its mask.
double self_cache_bytes() {
    const CohereHyperparameters h = hparams();
    return 2.0 * double(h.decoder_n_layers) * double(h.decoder_max_ctx) * double(h.decoder_d_model) * 2;
}

std::unique_ptr<CohereDecoderRuntime> decoder_runtime(const CohereDecoderWeights& weights, std::uint64_t rows) {
    const CohereHyperparameters h = hparams();
    const std::uint64_t M = h.decoder_max_ctx;
    CohereDecoderBuild build{{{M, M, M}, {rows, rows, rows}}, h.decoder_d_model};
    build.weight_source = &pack().source;
    auto rt = build_cohere_decoder_runtime(weights, h, build);
    if (!rt) fail(rt.error().to_string());
    return std::move(*rt);
}

CohereDecodeStepOutput step_on(CohereDecoderRuntime& rt, std::span<const std::uint32_t> prefix) {
    auto out = run_cohere_decode_step(rt, prefix, false);
    if (!out) fail(out.error().to_string());
    benchmark::DoNotOptimize(out->logits.data());
    return std::move(*out);
}

// One incremental step on the reusable graph after the prompt, rewritten in place each run (the
// cached count set back), with a read pass on as many threads before each.
void decode_step(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const CohereHyperparameters h = hparams();
    auto weights = build_cohere_decoder_weights(*pack().reader, h);
    if (!weights) fail(weights.error().to_string());
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    const std::uint64_t S = rows_of(mel_frames());
    auto rt = decoder_runtime(*weights, S);
    const CohereEncoderRows rows{random_f32(S * h.decoder_d_model, 1.0f), S, h.decoder_d_model};
    if (auto ok = populate_cohere_cross_cache(*rt, 0, rows); !ok) fail(ok.error().to_string());
    std::vector<std::uint32_t> prefix = kPrompt;
    step_on(*rt, prefix);
    prefix.push_back(16);
    step_on(*rt, prefix);  // builds the reusable graph
    double best = 1e30;
    const bench::StepBesideRead t = bench::time_step_beside_read(state, threads, [&] {
        rt->cached_self_tokens = kPrompt.size();
        best = std::min(best, bench::seconds_of([&] { step_on(*rt, prefix); }));
    });
    bench::report_step_read_share(state, step_weight_bytes() + cross_cache_bytes(S) + self_cache_bytes(), t);
    // The figures from before, on the best step: step_us is that step's time.
    const double gbs = step_weight_bytes() / best / 1e9;
    state.counters["step_us"] = best * 1e6;
    state.counters["weight_GB_per_s"] = gbs;
    state.counters["bandwidth_share"] = gbs / g_measured.machine.read_gbs_all;
    state.counters["cross_cache_MB"] = cross_cache_bytes(S) / 1e6;
    state.counters["weight_MB"] = step_weight_bytes() / 1e6;
}

// The front end's plan as a pack holds it: a Hann window and non-negative mel filters.
CohereFrontendPlan frontend_plan() {
    const CohereHyperparameters h = hparams();
    CohereFrontendPlan plan{{}, random_f32((h.n_fft / 2 + 1) * h.n_mels, 0.01f, 0.01f), h.n_fft, h.hop_length, h.win_length, h.n_mels, h.sample_rate};
    for (std::uint64_t i = 0; i < h.win_length; ++i) plan.window.push_back(0.5f - 0.5f * std::cos(2.0f * float(M_PI) * float(i) / float(h.win_length)));
    return plan;
}

// 30 s through the owner's calls on N threads: the log-mel, the encoder, the cross cache filled from
// its rows, the prompt's prefill and 100 greedy steps on the reusable graph. The bench's slice
// (two layers of each stack) is timed as it stands: nothing is scaled to a released depth.
void request_30s(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const CohereHyperparameters h = hparams();
    const std::uint64_t steps = g_smoke ? 4 : 100;
    auto encoder_weights = build_cohere_encoder_weights(*pack().reader, h);
    if (!encoder_weights) fail(encoder_weights.error().to_string());
    auto decoder_weights = build_cohere_decoder_weights(*pack().reader, h);
    if (!decoder_weights) fail(decoder_weights.error().to_string());
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    auto encoder = build_cohere_encoder_runtime(*encoder_weights, h, pack().source, ggml_runtime::GraphBackendKind::Cpu);
    if (!encoder) fail(encoder.error().to_string());
    auto decoder = decoder_runtime(*decoder_weights, rows_of(mel_frames()));
    const CohereFrontendPlan plan = frontend_plan();
    const audio::AudioBuffer audio{audio::AudioSamples::shared(random_f32(mel_frames() * h.hop_length, 0.3f)), h.sample_rate, 1};
    auto once = [&] {
        std::optional<CohereLogMel> mel;
        const double t_frontend = bench::seconds_of([&] {
            auto out = cohere_logmel(audio, plan);
            if (!out) fail(out.error().to_string());
            mel.emplace(std::move(*out));
        });
        std::optional<CohereEncoderRows> rows;
        const double t_encoder = bench::seconds_of([&] {
            auto out = run_cohere_encoder(**encoder, {mel->values, mel->n_frames, mel->n_mels});
            if (!out) fail(out.error().to_string());
            rows.emplace(std::move(*out));
        });
        const double t_cross = bench::seconds_of([&] {
            if (auto ok = populate_cohere_cross_cache(*decoder, 0, *rows); !ok) fail(ok.error().to_string());
        });
        std::vector<std::uint32_t> prefix = kPrompt;
        const double t_prefill = bench::seconds_of([&] { step_on(*decoder, prefix); });
        const double t_decode = bench::seconds_of([&] {
            for (std::uint64_t i = 0; i < steps; ++i) {
                prefix.push_back(16 + static_cast<std::uint32_t>(i));
                step_on(*decoder, prefix);
            }
        });
        return std::vector<double>{t_frontend, t_encoder, t_cross, t_prefill, t_decode};
    };
    const std::vector<double> t = bench::best_stage_seconds(state, once);
    bench::report_stage_shares(state, {{"frontend", t[0]}, {"encoder", t[1]}, {"cross_cache", t[2]}, {"prefill", t[3]}, {"decode", t[4]}});
}

void serve_batch_widths(benchmark::State& state) {
    const std::uint64_t width = static_cast<std::uint64_t>(state.range(0));
    const CohereHyperparameters h = hparams();
    auto weights = build_cohere_decoder_weights(*pack().reader, h);
    if (!weights) fail(weights.error().to_string());
    auto tokenizer = std::make_shared<CohereTokenizer>();
    for (std::uint64_t i = 0; i < h.vocab_size; ++i) tokenizer->id_table.push_back(fmt::format("\u2581t{}", i));
    auto prepared = std::make_shared<const CoherePreparedRuntime>(
        CoherePreparedRuntime{{}, std::move(tokenizer), nullptr, std::make_shared<const CohereDecoderWeights>(std::move(*weights)), h});
    auto model = std::make_shared<const CohereServeBatchModel>(CohereServeBatchModel{registry::clone_runtime_source(pack().source), prepared});
    const std::uint64_t rows = g_smoke ? 4 : 16;
    const auto schedule = cohere_token_budget(kPrompt.size(), rows, h.decoder_max_ctx);
    if (!schedule) fail(schedule.error().to_string());
    const std::uint64_t M = schedule->cache_positions, R = h.decoder_max_ctx;
    std::vector<CohereServeBatchRequest> requests;
    for (std::uint64_t i = 0; i < width; ++i) {
        CohereServeBatchRequest r;
        r.runtime_identity = "bench";
        r.gpu_class = true;
        r.greedy = {.prompt_tokens = kPrompt, .extra_stop_token_ids = {}, .first_step_suppressed_ids = {}, .suppressed_ids = {},
                    .phrase_bias = {}, .vocab_size = h.vocab_size, .max_generated_tokens = schedule->budget, .eot_token_id = 3};
        r.control = ggml_runtime::new_job_cancel_token();
        r.model = model;
        r.state = {{M, R, R}, {rows, rows, rows}};
        r.rows = std::make_shared<const CohereEncoderRows>(CohereEncoderRows{random_f32(rows * h.decoder_d_model, 1.0f), rows, h.decoder_d_model});
        requests.push_back(std::move(r));
    }
    const ggml_runtime::JobCpuThreadsGuard guard(8);
    // W requests of one decoder state queued at once on an engine of width W.
    state.counters["tokens_per_s"] =
        bench::best_serve_together_rate<CohereServeBatchFamily>(state, requests, [](const CohereDecodeResult& output) { return output.tokens.size(); });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = bench::take_smoke_flag(argc, argv, g_smoke);
    bench::run_model_bench(std::move(args), g_smoke, g_measured, [&] {
        const int iterations = g_smoke ? 1 : 3;
        bench::over_threads(benchmark::RegisterBenchmark("encoder", encoder), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        bench::over_threads(benchmark::RegisterBenchmark("decode_step", decode_step), {1, 8})->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(g_smoke ? 2 : 100);
        bench::over_threads(benchmark::RegisterBenchmark("request_30s", request_30s), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        benchmark::RegisterBenchmark("serve_batch", serve_batch_widths)
            ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->ArgName("width")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
    });
    std::error_code ignored;
    if (g_pack_path) std::filesystem::remove(*g_pack_path, ignored);
    return 0;
}
