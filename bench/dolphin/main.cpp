// vestral-bench-dolphin: the Dolphin E-Branchformer encoder, CTC pass and attention rescoring on seeded
// random weights (matrices f16) at d 768, 12 heads, ffn and cgMLP 3072, kernels 31, 12 encoder blocks,
// 6 decoder layers, vocab 40,002, multilingual (computed relative table), beside the machine's FMA peak.
//   encoder/threads:N    30 s of fbank frames (3000 × 80) to 749 rows: GFLOP/s of every product as a
//                        share of the FMA peak at the same thread count; the 8/1 speed-up beside the
//                        machine's own 8/1 peak ratio
//   ctc_pass             8 threads (the most --threads lists): the CTC log-softmax graph over those
//                        rows and the f64 prefix beam (width 10) on the host, each over the encoder's
//                        time on as many
//   rescoring            8 threads: the batched attention rescoring of 10 hypotheses of 120 tokens
//                        over the encoder's time
//   hotwords             8 threads: one request's 10 hotwords (context module uploaded and run, the
//                        rows biased) over the encoder's time
//   request_30s/threads:N  30 s on N threads (1 and 8) through the log-mel, the encoder, the CTC
//                        log-softmax, the host decode (prefix beam and greedy path) and the rescoring:
//                        each stage's share of their sum; no autoregressive step, so no step case
// Full run: vestral-bench-dolphin; --smoke runs a d 64 slice (one block, one layer) over 200 frames.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../ggml/machine.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/runner_options.h"
#include "models/dolphin/decoder/decoder.h"
#include "models/dolphin/decoder/hotwords.h"
#include "models/dolphin/decoder/joint_decode.h"
#include "models/dolphin/decoder/prefix_beam.h"
#include "models/dolphin/encoder/encoder.h"
#include "models/dolphin/executor/runtime.h"
#include "models/dolphin/frontend/frontend.h"
#include "models/dolphin/import/pack_config.h"
#include "models/dolphin/runtime/arena_loader.h"
#include "models/dolphin/runtime/weights.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "shared/encoder_threads.h"
#include "shared/model_bench_main.h"
#include "shared/random_pack.h"
#include "shared/smoke_flag.h"
#include "shared/step_beside_read.h"

namespace {

using namespace vestral;
using namespace vestral::models::dolphin;
using Clock = std::chrono::steady_clock;
using bench::fail;

bench::ModelBenchMachine g_measured;
bool g_smoke = false;

DolphinConfig config() {
    DolphinConfig c;
    c.encoder_n_layers = g_smoke ? 1 : 12;
    c.encoder_d_model = g_smoke ? 64 : 768;
    c.encoder_n_heads = g_smoke ? 2 : 12;
    c.encoder_head_dim = c.encoder_d_model / c.encoder_n_heads;
    c.encoder_ffn_dim = 4 * c.encoder_d_model;
    c.encoder_cgmlp_units = 4 * c.encoder_d_model;
    c.encoder_cgmlp_kernel = g_smoke ? 3 : 31;
    c.encoder_merge_kernel = g_smoke ? 3 : 31;
    c.encoder_feature_dim = 80;
    c.encoder_max_ctx = 5000;
    c.decoder_n_layers = g_smoke ? 1 : 6;
    c.decoder_n_heads = c.encoder_n_heads;
    c.decoder_ffn_dim = 4 * c.encoder_d_model;
    c.decoder_max_ctx = 5000;
    c.vocab_size = g_smoke ? 64 : 40002;
    c.blank_token_id = 0;
    c.sos_token_id = 1;
    c.eos_token_id = 1;
    return c;
}

std::uint64_t fbank_frames() { return g_smoke ? 200 : 3000; }
std::uint64_t encoder_frames() { return *subsampled_frame_count(fbank_frames()); }
std::uint64_t subsampled_width() { return ((80 - 3) / 2 + 1 - 3) / 2 + 1; }

bench::RandomValues random_f32(47);

// A linear's input width: the matrices the loader reads as (in, out) are stored 2-D in f16.
std::optional<std::uint64_t> linear_input(const std::string& name, const DolphinConfig& c) {
    const std::uint64_t D = c.encoder_d_model;
    const bool matrix = name.ends_with(".weight") && !name.ends_with("norm.weight") && !name.contains("norm1") && !name.contains("norm2") &&
                        !name.contains("norm3") && !name.contains("norm_") && !name.contains("conv") && name != "decoder.embed.0.weight";
    if (!matrix) return std::nullopt;
    if (name.ends_with("w_2.weight")) return name.starts_with("decoder.") ? c.decoder_ffn_dim : c.encoder_ffn_dim;
    if (name.ends_with("channel_proj2.weight")) return c.encoder_cgmlp_units / 2;
    if (name.ends_with("merge_proj.weight")) return 2 * D;
    if (name == "encoder.embed.out.0.weight") return D * subsampled_width();
    return D;
}

struct ContextTensor {
    std::string name;
    std::uint64_t n;
    std::optional<std::uint64_t> in;  // a linear's input width
};

// The hotword context module, always 768 wide: the BiLSTM, its projection, the biasing attention and combiner.
std::vector<ContextTensor> context_module_tensors(std::uint64_t vocab) {
    const std::uint64_t W = kDolphinHotwordWidth, G = 4 * W;
    const std::string m = "context_module.";
    std::vector<ContextTensor> t{{m + "context_extractor.word_embedding.weight", W * vocab, W}};
    for (int layer = 0; layer < 2; ++layer) {
        for (const char* dir : {"", "_reverse"}) {
            const std::string rnn = m + "context_extractor.sen_rnn.", l = std::to_string(layer) + dir;
            t.push_back({rnn + "weight_ih_l" + l, (layer ? 2 * W : W) * G, layer ? 2 * W : W});
            t.push_back({rnn + "weight_hh_l" + l, W * G, W});
            t.push_back({rnn + "bias_ih_l" + l, G, std::nullopt});
            t.push_back({rnn + "bias_hh_l" + l, G, std::nullopt});
        }
    }
    t.push_back({m + "context_encoder.0.weight", G * W, G});
    for (const char* v : {"context_encoder.0.bias", "context_encoder.1.weight", "context_encoder.1.bias", "norm_aft_combiner.weight", "norm_aft_combiner.bias"}) {
        t.push_back({m + v, W, std::nullopt});
    }
    for (const char* l : {"biasing_layer.linear_q", "biasing_layer.linear_k", "biasing_layer.linear_v", "biasing_layer.linear_out", "combiner"}) {
        t.push_back({m + l + ".weight", W * W, W});
        t.push_back({m + l + ".bias", W, std::nullopt});
    }
    return t;
}

// Every tensor of the geometry contract and the context module: linears f16, the rest f32 (gains near 1).
std::filesystem::path write_pack() {
    const DolphinConfig c = config();
    std::vector<ContextTensor> contract = context_module_tensors(c.vocab_size);
    for (const auto& [name, n] : check_dolphin_weight_geometry(c, DolphinLanguageScheme::Multilingual)) contract.push_back({name, n, linear_input(name, c)});
    std::vector<bench::RandomPackTensor> tensors;
    for (const auto& [name, n, in] : contract) {
        const bool gain = name.ends_with("norm.weight") || name.contains(".norm") || name.contains("_norm") || name.ends_with("encoder.1.weight");
        const bool gain_weight = gain && name.ends_with(".weight");
        tensors.push_back({name, in ? std::vector<std::uint64_t>{*in, n / *in} : std::vector<std::uint64_t>{n}, in.has_value(),
                           in ? 1.0f / std::sqrt(float(*in)) : 0.1f, gain_weight ? 1.0f : 0.0f});
    }
    return bench::write_random_pack("dolphin", tensors, random_f32);
}

std::optional<std::filesystem::path> g_pack_path;  // removed at the end of the run

const DolphinRuntimeWeights& weights() {
    static const DolphinRuntimeWeights w = [] {
        g_pack_path = write_pack();
        auto source = ggml_runtime::open_runtime_source(*g_pack_path);
        if (!source) fail(source.error().message);
        auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
        if (!reader) fail("dolphin bench pack did not open as a tensor reader");
        auto built = build_dolphin_runtime_weights(*reader);
        if (!built) fail(built.error());
        return std::move(*built);
    }();
    return w;
}

// A CPU runner with the encoder and decoder in arenas of its own, built on the calling thread's count.
struct Runtime {
    std::optional<DolphinEncoderWeights> encoder;
    std::optional<DolphinCtcHead> head;
    std::optional<DolphinDecoderWeights> decoder;
    std::optional<ggml_runtime::GgmlGraphRunner> runner;

    Runtime() {
        const DolphinConfig c = config();
        auto r = new_dolphin_graph_runner(ggml_runtime::GraphBackendKind::Cpu, 16384);
        if (!r) fail(r.error().to_string());
        runner.emplace(std::move(*r));
        const DolphinEncoderGeometry eg = dolphin_encoder_geometry(c, DolphinLanguageScheme::Multilingual);
        auto e = build_dolphin_encoder_weights(*runner, eg, weights(), eg.max_ctx);
        if (!e) fail(e.error().to_string());
        encoder.emplace(std::move(*e));
        auto h = build_dolphin_ctc_head(*runner, weights(), c.encoder_d_model, c.vocab_size);
        if (!h) fail(h.error().to_string());
        head.emplace(std::move(*h));
        auto d = build_dolphin_decoder_weights(*runner, dolphin_decoder_geometry(c), weights(), false);
        if (!d) fail(d.error().to_string());
        decoder.emplace(std::move(*d));
    }
    ~Runtime() { runner.reset(); }  // the runner before its arenas
};

// Products of the subsampling and every block at T rows: the two FFNs, attention with its 2T - 1
// position rows, the cgMLP and its gate's convolution, the depthwise fusion and the merge.
double encoder_flops() {
    const DolphinConfig c = config();
    const double T1 = double((fbank_frames() - 3) / 2 + 1), W1 = double((80 - 3) / 2 + 1), T = double(encoder_frames()), W2 = double(subsampled_width()),
                 d = double(c.encoder_d_model), f = double(c.encoder_ffn_dim), u = double(c.encoder_cgmlp_units), R = 2 * T - 1;
    const double stem = 2 * T1 * W1 * d * 9 + 2 * T * W2 * d * d * 9 + 2 * T * W2 * d * d;
    const double block = 2 * 2 * T * d * f * 2 + 2 * 4 * T * d * d + 2 * R * d * d + 2 * T * (T + R + T) * d + 2 * T * d * u +
                         2 * T * (u / 2) * double(c.encoder_cgmlp_kernel) + 2 * T * (u / 2) * d + 2 * T * 2 * d * double(c.encoder_merge_kernel) +
                         2 * T * 2 * d * d;
    return stem + double(c.encoder_n_layers) * block;
}

bench::EncoderThreads g_encoder;
std::vector<float> g_encoder_rows;  // the last encoder run's output, the decoding cases' input

void encoder(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    Runtime rt;
    const std::vector<float> features = random_f32(fbank_frames() * 80, 1.0f);
    const double best = bench::best_of(state, [&] {
        auto out = build_dolphin_encoder_graph(*rt.runner, *rt.encoder, features, fbank_frames());
        if (!out) fail(out.error().to_string());
        benchmark::DoNotOptimize(out->rows.data());
        g_encoder_rows = std::move(out->rows);
    });
    g_encoder.record(state, threads, best, encoder_flops(), g_measured);
}

// The decoding cases' thread count, and the encoder's best time on it.
int decoding_threads() { return bench::widest_thread_count({1, 8}); }

double encoder_widest_seconds() {
    const double* seconds = g_encoder.at(decoding_threads());
    if (!seconds) fail("the decoding cases run after encoder/threads:" + std::to_string(decoding_threads()));
    return *seconds;
}

void ctc_pass(benchmark::State& state) {
    const DolphinConfig c = config();
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(decoding_threads()));
    Runtime rt;
    const std::uint64_t frames = encoder_frames();
    std::vector<float> log_probs;
    auto run_head = [&] {
        auto out = dolphin_ctc_log_probs(*rt.runner, *rt.head, g_encoder_rows, frames);
        if (!out) fail(out.error().to_string());
        log_probs = std::move(*out);
    };
    auto run_beam = [&] {
        auto hyps = dolphin_ctc_prefix_beam(log_probs, frames, c.vocab_size, 10, c.blank_token_id, [] { return false; }, nullptr);
        if (!hyps) fail(hyps.error().to_string());
        benchmark::DoNotOptimize(hyps->data());
    };
    run_head();  // warm
    double head = 1e30, beam = 1e30;
    for (auto _ : state) {
        head = std::min(head, bench::seconds_of(run_head));
        beam = std::min(beam, bench::seconds_of(run_beam));
    }
    state.counters["log_softmax_ms"] = head * 1e3;
    state.counters["prefix_beam_ms"] = beam * 1e3;
    state.counters["log_softmax_over_encoder"] = head / encoder_widest_seconds();
    state.counters["prefix_beam_over_encoder"] = beam / encoder_widest_seconds();
}

// 10 hypotheses of 120 tokens (8 in the smoke) and the options of a request's rescoring.
std::vector<CtcHypothesis> rescoring_hypotheses() {
    const DolphinConfig c = config();
    const std::uint64_t tokens = g_smoke ? 8 : 120;
    std::vector<CtcHypothesis> hyps(10);
    for (std::size_t h = 0; h < hyps.size(); ++h) {
        for (std::uint64_t i = 0; i < tokens; ++i) hyps[h].ids.push_back(2 + static_cast<std::uint32_t>((h * 7919 + i * 131) % (c.vocab_size - 2)));
        hyps[h].ctc_score = -float(h);
    }
    return hyps;
}
DolphinJointDecodeOptions rescoring_options() {
    const DolphinConfig c = config();
    DolphinJointDecodeOptions options;
    options.prompt_ids = {1, 2, 3, 4, 5};
    options.eos_id = c.eos_token_id;
    options.blank_id = c.blank_token_id;
    return options;
}

void rescoring(benchmark::State& state) {
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(decoding_threads()));
    Runtime rt;
    const std::vector<CtcHypothesis> hyps = rescoring_hypotheses();
    const DolphinJointDecodeOptions options = rescoring_options();
    const double best = bench::best_of(state, [&] {
        auto out = build_dolphin_decoder_graph(*rt.runner, *rt.decoder, g_encoder_rows, encoder_frames(), options, hyps, [] { return false; }, nullptr);
        if (!out) fail(out.error().to_string());
        benchmark::DoNotOptimize(out->data());
    });
    state.counters["rescoring_ms"] = best * 1e3;
    state.counters["rescoring_over_encoder"] = best / encoder_widest_seconds();
}

// 30 s through the executor's calls on N threads: the multilingual log-mel with the global CMVN,
// the encoder, then the joint decode's parts: the CTC log-softmax graph, the host decode (the f64
// prefix beam of width 10 and the greedy path) and the attention rescoring. Dolphin has no
// autoregressive step: the host decode's share stands for it. The rescoring scores the rescoring
// case's hypotheses (a random model's beam is no speech's). The bench is at the model's own depth.
void request_30s(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const DolphinConfig c = config();
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    Runtime rt;
    const std::vector<float> samples = random_f32(fbank_frames() * 160 + 352, 0.3f);
    const auto mean = lookup_dolphin_f32_tensor(weights(), "encoder.global_cmvn.mean");
    const auto istd = lookup_dolphin_f32_tensor(weights(), "encoder.global_cmvn.istd");
    if (!mean || !istd) fail("dolphin bench pack has no global CMVN");
    const DolphinLogMel logmel = dolphin_logmel_config();
    const std::vector<CtcHypothesis> hyps = rescoring_hypotheses();
    const DolphinJointDecodeOptions options = rescoring_options();
    auto once = [&] {
        std::optional<audio_frontend::FeatureMatrix> features;
        const double t_frontend = bench::seconds_of([&] {
            auto out = dolphin_logmel_features(logmel, samples);
            if (!out) fail(fmt_dolphin_frontend_error(out.error()));
            if (auto ok = apply_dolphin_global_cmvn(out->values, out->width, *mean, *istd); !ok) fail(fmt_dolphin_frontend_error(ok.error()));
            features.emplace(std::move(*out));
        });
        std::optional<DolphinEncoderOutput> rows;
        const double t_encoder = bench::seconds_of([&] {
            auto out = build_dolphin_encoder_graph(*rt.runner, *rt.encoder, features->values, features->frames);
            if (!out) fail(out.error().to_string());
            rows.emplace(std::move(*out));
        });
        std::vector<float> log_probs;
        const double t_head = bench::seconds_of([&] {
            auto out = dolphin_ctc_log_probs(*rt.runner, *rt.head, rows->rows, rows->frames);
            if (!out) fail(out.error().to_string());
            log_probs = std::move(*out);
        });
        const double t_host = bench::seconds_of([&] {
            auto nbest = dolphin_ctc_prefix_beam(log_probs, rows->frames, c.vocab_size, 10, c.blank_token_id, [] { return false; }, nullptr);
            if (!nbest) fail(nbest.error().to_string());
            benchmark::DoNotOptimize(nbest->data());
            benchmark::DoNotOptimize(dolphin_greedy_ctc_path(log_probs, c.vocab_size, c.blank_token_id).data());
        });
        const double t_rescore = bench::seconds_of([&] {
            auto out = build_dolphin_decoder_graph(*rt.runner, *rt.decoder, rows->rows, rows->frames, options, hyps, [] { return false; }, nullptr);
            if (!out) fail(out.error().to_string());
            benchmark::DoNotOptimize(out->data());
        });
        return std::vector<double>{t_frontend, t_encoder, t_head, t_host, t_rescore};
    };
    const std::vector<double> t = bench::best_stage_seconds(state, once);
    bench::report_stage_shares(state, {{"frontend", t[0]}, {"encoder", t[1]}, {"ctc_log_softmax", t[2]}, {"host_decode", t[3]}, {"rescoring", t[4]}});
}

// One request's hotword work on the decoding cases' threads: 10 phrases of 4 characters through the context module's
// own runners (its weights uploaded per request) and the biasing of the encoder rows, over the encoder's time.
void hotwords(benchmark::State& state) {
    const DolphinConfig c = config();
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(decoding_threads()));
    const std::uint64_t frames = encoder_frames();
    std::vector<std::vector<std::uint32_t>> phrases(10);
    for (std::size_t p = 0; p < phrases.size(); ++p) {
        for (std::uint32_t i = 0; i < 4; ++i) phrases[p].push_back(2 + static_cast<std::uint32_t>((p * 31 + i * 7) % (c.vocab_size - 2)));
    }
    // The biasing reads 768-wide rows whatever the encoder's width (the smoke slice is narrower).
    const std::vector<float> rows = random_f32(frames * kDolphinHotwordWidth, 1.0f);
    const double best = bench::best_of(state, [&] {
        auto context = embed_dolphin_hotwords(weights(), phrases, c.vocab_size, ggml_runtime::GraphBackendKind::Cpu);
        if (!context) fail(context.error().to_string());
        auto biased = bias_dolphin_encoder_output(weights(), rows, frames, *context, ggml_runtime::GraphBackendKind::Cpu);
        if (!biased) fail(biased.error().to_string());
        benchmark::DoNotOptimize(biased->data());
    });
    state.counters["hotword_request_ms"] = best * 1e3;
    state.counters["hotwords_over_encoder"] = best / encoder_widest_seconds();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = bench::take_smoke_flag(argc, argv, g_smoke);
    bench::run_model_bench(std::move(args), g_smoke, g_measured, [&] {
        const int iterations = g_smoke ? 1 : 2;
        bench::over_threads(benchmark::RegisterBenchmark("encoder", encoder), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        benchmark::RegisterBenchmark("ctc_pass", ctc_pass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        benchmark::RegisterBenchmark("rescoring", rescoring)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        benchmark::RegisterBenchmark("hotwords", hotwords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        bench::over_threads(benchmark::RegisterBenchmark("request_30s", request_30s), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
    });
    std::error_code ignored;
    if (g_pack_path) std::filesystem::remove(*g_pack_path, ignored);
    return 0;
}
