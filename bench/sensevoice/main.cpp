// vestral-bench-sensevoice: the SenseVoice SAN-M encoder on seeded random f16 weights at the small
// model's shape (d 512, 4 heads, ffn 2048, FSMN 11, 50 encoder + 20 transcription layers, vocab 25,055)
// over 30 s of audio (500 LFR rows after 4 prompt rows), beside the machine's measured FMA peak.
//   encoder/threads:N   prompt, positions, both SAN-M stacks and the CTC head, logits read back whole:
//                       GEMM GFLOP/s of every projection and the head as a share of the FMA peak
//                       measured on the same threads right after (on one thread also with the
//                       attention's products counted); the encoder's time over its matrix products'
//                       time, each product timed alone at the same shape on a graph of its own; the
//                       8/1 speed-ups of the encoder and of its products beside the FMA loop's
//   decode_paths        8 threads: streamed greedy (logit rows read back chunk by chunk into the
//                       greedy decoder) against the full logits matrix read back and then decoded
//   request_30s/threads:N
//                       one 30 s request as the CPU executor runs it: the front end (fbank, LFR
//                       stacking, CMVN), then the encoder streaming its logit rows into the greedy
//                       CTC decoder (the path it picks at this vocabulary), the decoder's own time
//                       (every row's step and the finish) taken out of the stream's: front_end_share,
//                       encoder_share and decode_share, the host decode's. CTC has no
//                       autoregressive step, so this bench has no step read share. The shape is the
//                       small model's whole, so nothing is scaled.
// Full run: vestral-bench-sensevoice; --smoke runs a 2 + 1 layer, d 64 slice over 20 rows.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../ggml/machine.h"
#include "common/half_float.h"
#include "decoding/ctc_greedy.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/runner_options.h"
#include "models/sensevoice/decode_path.h"
#include "models/sensevoice/encoder_graph.h"
#include "models/sensevoice/frontend.h"
#include "packs/gguf_write.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "shared/model_bench_main.h"
#include "shared/weight_products.h"
#include "shared/random_values.h"
#include "shared/scratch_path.h"
#include "shared/smoke_flag.h"
#include "shared/step_beside_read.h"
#include "shared/thread_scaling.h"

namespace {

using namespace vestral;
using namespace vestral::models::sensevoice;
using Clock = std::chrono::steady_clock;

bool g_smoke = false;
constexpr std::uint64_t kPromptTableRows = 16;
const std::vector<std::int32_t> kPromptIds{0, 1, 2, 14};

SenseVoiceGeometry geometry() {
    if (g_smoke) return {2, 1, 64, 4, 16, 128, 11, 560, 1000, 0};
    return {50, 20, 512, 4, 128, 2048, 11, 560, 25055, 0};
}

std::uint64_t frames() { return g_smoke ? 20 : 500; }

bench::RandomValues random_f32(23);

using bench::f32_bytes;

std::vector<unsigned char> f16_matrix(std::uint64_t in, std::uint64_t out) {
    const std::vector<float> v = random_f32(in * out, 1.0f / std::sqrt(float(in)));
    std::vector<unsigned char> bytes(v.size() * 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::uint16_t h = ggml_runtime::float_to_half(v[i]);
        std::memcpy(bytes.data() + 2 * i, &h, 2);
    }
    return bytes;
}

// Every tensor the encoder reads, shaped by the layer contract: matrices f16, norm gains near 1.
std::filesystem::path write_pack() {
    const SenseVoiceGeometry g = geometry();
    const auto path = bench::scratch_path("sensevoice.gguf");
    std::filesystem::remove(path);
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    payloads.reserve(13 * (g.n_layers + g.tp_layers) + 8);
    const auto F32 = ggml_runtime::GgufPackTensorType::F32, F16 = ggml_runtime::GgufPackTensorType::F16;
    auto add = [&](std::string name, std::vector<std::uint64_t> dims, std::vector<unsigned char> bytes, ggml_runtime::GgufPackTensorType t) {
        payloads.push_back(std::move(bytes));
        tensors.push_back({std::move(name), std::move(dims), payloads.back(), t});
    };
    auto vector = [&](const std::string& name, std::uint64_t n) {
        const bool gain = name.ends_with("norm.weight");
        add(name, {n}, f32_bytes(random_f32(n, 0.1f, gain ? 1.0f : 0.0f)), F32);
    };
    for (auto [stack, count] : {std::pair{SenseVoiceStack::Encoder, g.n_layers}, std::pair{SenseVoiceStack::Transcription, g.tp_layers}}) {
        for (std::uint64_t layer = 0; layer < count; ++layer) {
            for (const auto& c : sensevoice_layer_tensor_contract(g, stack, layer)) {
                if (const auto* v = std::get_if<registry::VectorLen>(&c.rule)) {
                    vector(c.tensor, v->n);
                } else {
                    const auto& dims = std::get<registry::ExactDims>(c.rule).dims;
                    if (dims.size() == 2) {
                        add(c.tensor, dims, f16_matrix(dims[0], dims[1]), F16);
                    } else {
                        add(c.tensor, dims, f32_bytes(random_f32(dims[0] * dims[1] * dims[2], 0.3f)), F32);
                    }
                }
            }
        }
    }
    for (const char* name : {"enc.after_norm.weight", "enc.after_norm.bias", "tp.norm.weight", "tp.norm.bias"}) vector(name, g.d_model);
    add("ctc.head.weight", {g.d_model, g.vocab_size}, f16_matrix(g.d_model, g.vocab_size), F16);
    vector("ctc.head.bias", g.vocab_size);
    add("embed.prompt.weight", {g.feature_dim, kPromptTableRows}, f32_bytes(random_f32(g.feature_dim * kPromptTableRows, 1.0f)), F32);
    add("frontend.cmvn.neg_mean", {g.feature_dim}, f32_bytes(std::vector<float>(g.feature_dim, -8.0f)), F32);
    add("frontend.cmvn.inv_stddev", {g.feature_dim}, f32_bytes(std::vector<float>(g.feature_dim, 0.2f)), F32);
    ggml_runtime::PackMetadataMap metadata;
    metadata["general.architecture"].v = std::string("vestral-bench-sensevoice");
    if (auto ok = ggml_runtime::write_gguf_pack(path, metadata, tensors); !ok) {
        std::fprintf(stderr, "pack write failed: %s\n", ok.error().to_string().c_str());
        std::exit(1);
    }
    return path;
}

std::optional<std::filesystem::path> g_pack;

using bench::fail;

// The runner's thread count is taken when it is built; one runtime lives at a time.
std::unique_ptr<SenseVoiceEncoderRuntime> load(int threads) {
    if (!g_pack) g_pack = write_pack();
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    auto source = ggml_runtime::open_runtime_source(*g_pack);
    if (!source) fail(source.error().message);
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    if (!reader) fail(reader.error().to_string());
    auto weights = bind_sensevoice_tail_weights(*reader, geometry());
    if (!weights) fail(fmt_sensevoice_weight_error(weights.error()));
    auto rt = build_sensevoice_encoder_runtime(*weights, geometry(), *source, false);
    if (!rt) fail(rt.error().to_string());
    return std::move(*rt);
}

const std::vector<float>& lfr() {
    static const std::vector<float> rows = random_f32(frames() * geometry().feature_dim, 1.0f);
    return rows;
}

SenseVoiceEncoderInput input() { return {lfr(), frames(), kPromptIds}; }

// The encoder's weight products over `rows`.
std::vector<bench::WeightProduct> products(std::uint64_t rows) {
    const SenseVoiceGeometry g = geometry();
    const std::uint64_t layers = g.n_layers + g.tp_layers, d = g.d_model;
    return {{g.feature_dim, 3 * d, rows, 1}, {d, 3 * d, rows, layers - 1}, {d, d, rows, layers}, {d, g.ffn_dim, rows, layers},
            {g.ffn_dim, d, rows, layers},    {d, g.vocab_size, rows, 1}};
}

// The attention's own products, scores and weighted values of every head over all rows: not among the
// GEMMs above, so the block's time over its GEMMs counts them as the block's other work.
double attention_flops(std::uint64_t rows) {
    const SenseVoiceGeometry g = geometry();
    return 4.0 * double(g.n_layers + g.tp_layers) * double(rows) * double(rows) * double(g.d_model);
}

bench::ThreadScaling g_scaling(5, 0.3);  // the smoke run's in main

void encoder(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    auto rt = load(threads);
    const std::uint64_t rows = kPromptIds.size() + frames();
    // The first pass builds the same-shape session; the timed ones reuse it.
    if (auto warm = compute_sensevoice_encoder(*rt, input()); !warm) fail(warm.error().to_string());
    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto out = compute_sensevoice_encoder(*rt, input());
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!out) fail(out.error().to_string());
        benchmark::DoNotOptimize(out->values.data());
        best = std::min(best, s);
    }
    rt.reset();
    const double flops = bench::weight_product_flops(products(rows));
    state.counters["best_ms"] = best * 1e3;
    state.counters["gemm_GFLOP_per_s"] = flops / best / 1e9;
    const bench::ThreadRun& run = g_scaling.record(state, threads, best, products(rows));
    if (threads == 1) state.counters["fma_peak_share_1t_with_attention"] = (flops + attention_flops(rows)) / best / 1e9 / run.fma_gflops;
}

decoding::CtcGreedyDecoder new_decoder() {
    auto d = decoding::new_ctc_greedy_decoder({{}, geometry().vocab_size, geometry().blank_token_id});
    if (!d) fail(d.error().to_string());
    return std::move(*d);
}

std::size_t finish(decoding::CtcGreedyDecoder d) {
    const decoding::CtcTextDecoder text = [](std::span<const std::uint32_t> ids) -> std::expected<std::string, std::string> {
        return std::string(ids.size(), 'x');
    };
    auto out = decoding::finish_ctc_greedy_decoder(std::move(d), text);
    if (!out) fail(out.error().to_string());
    return out->token_ids.size();
}

double full_logits_decode(SenseVoiceEncoderRuntime& rt) {
    const auto t0 = Clock::now();
    auto out = compute_sensevoice_encoder(rt, input());
    if (!out) fail(out.error().to_string());
    auto d = new_decoder();
    const std::uint64_t v = geometry().vocab_size;
    for (std::uint64_t r = kPromptIds.size(); r < out->rows; ++r) {
        if (auto ok = decoding::ctc_greedy_frame_step(d, std::span<const float>(out->values).subspan(r * v, v)); !ok) fail(ok.error().to_string());
    }
    benchmark::DoNotOptimize(finish(std::move(d)));
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double streamed_decode(SenseVoiceEncoderRuntime& rt) {
    const auto t0 = Clock::now();
    auto d = new_decoder();
    const SenseVoiceRowVisitor visit = [&](std::uint64_t row, std::span<const float> logits) -> std::optional<std::string> {
        if (row < kPromptIds.size()) return std::nullopt;
        if (auto ok = decoding::ctc_greedy_frame_step(d, logits); !ok) return ok.error().to_string();
        return std::nullopt;
    };
    auto rows = stream_sensevoice_encoder_rows(rt, input(), visit);
    if (!rows) fail(rows.error().to_string());
    benchmark::DoNotOptimize(finish(std::move(d)));
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The two paths alternate on one runtime, so a shared machine's load falls on both alike.
void decode_paths(benchmark::State& state) {
    auto rt = load(8);
    full_logits_decode(*rt);
    streamed_decode(*rt);
    double full = 1e30, streamed = 1e30;
    for (auto _ : state) {
        full = std::min(full, full_logits_decode(*rt));
        streamed = std::min(streamed, streamed_decode(*rt));
    }
    state.counters["full_logits_ms"] = full * 1e3;
    state.counters["streamed_greedy_ms"] = streamed * 1e3;
    state.counters["streamed_over_full"] = streamed / full;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Noise as the request's samples, as many as give frames() LFR rows.
const std::vector<float>& samples() {
    static const std::vector<float> values = random_f32(frames() * 6 * 160, 0.1f);
    return values;
}

void request_30s(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    auto rt = load(threads);
    const SenseVoiceGeometry g = geometry();
    const std::vector<float> neg_mean(g.feature_dim, -8.0f), inv_stddev(g.feature_dim, 0.2f);
    double front_end = 0, encoder = 0, decode = 0;
    std::size_t tokens = 0;
    auto request = [&] {
        auto start = Clock::now();
        auto features = sensevoice_request_features(samples(), neg_mean, inv_stddev);
        front_end += since(start);
        if (!features) fail(fmt_sensevoice_frontend_error(features.error()));
        if (!g_smoke && choose_sensevoice_decode_path(features->values.size(), g.feature_dim, g.vocab_size, true, false) != SenseVoiceDecodePath::StreamedGreedy) {
            fail("the CPU executor would not stream this request's rows");
        }
        auto d = new_decoder();
        double in_decoder = 0;
        const SenseVoiceRowVisitor visit = [&](std::uint64_t, std::span<const float> logits) -> std::optional<std::string> {
            const auto step = Clock::now();
            auto ok = decoding::ctc_greedy_frame_step(d, logits);
            in_decoder += since(step);
            if (!ok) return ok.error().to_string();
            return std::nullopt;
        };
        start = Clock::now();
        auto rows = stream_sensevoice_encoder_rows(*rt, {features->values, features->frames, kPromptIds}, visit);
        const double streamed = since(start);
        if (!rows) fail(rows.error().to_string());
        start = Clock::now();
        tokens = finish(std::move(d));
        decode += in_decoder + since(start);
        encoder += streamed - in_decoder;
    };
    request();  // builds the same-shape session
    front_end = encoder = decode = 0;
    for (auto _ : state) request();
    const double n = double(state.iterations());
    bench::report_stage_shares(state, {{"front_end", front_end / n}, {"encoder", encoder / n}, {"decode", decode / n}});
    state.counters["tokens"] = double(tokens);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = bench::take_smoke_flag(argc, argv, g_smoke);
    bench::run_bench_in_scope(std::move(args), [&] {
        // The FMA peak alone: the machine's read-bandwidth buffer (four last-level caches) is not needed here.
        const double fma_seconds = g_smoke ? 0.02 : 0.3;
        bench::Machine machine;
        machine.threads = bench::affinity_cpus();
        machine.fma_gflops_1 = bench::fma_loop_gflops(fma_seconds);
        const bench::FmaPeaks peaks(machine.fma_gflops_1, bench::thread_counts({1, 8}), fma_seconds);
        machine.fma_gflops_all = bench::fma_loop_gflops_on_threads(machine.threads, fma_seconds);
        std::printf("machine: FMA peak %.1f GFLOP/s (1 thread)%s, %.1f GFLOP/s (%d threads)\n", machine.fma_gflops_1,
                    peaks.describe().c_str(), machine.fma_gflops_all, machine.threads);
        const int iterations = g_smoke ? 1 : 3;
        g_scaling = bench::ThreadScaling(g_smoke ? 1 : 5, fma_seconds);
        bench::over_threads(benchmark::RegisterBenchmark("encoder", encoder), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        benchmark::RegisterBenchmark("decode_paths", decode_paths)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        bench::over_threads(benchmark::RegisterBenchmark("request_30s", request_30s), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
    });
    if (g_pack) {
        std::error_code ignored;
        std::filesystem::remove(*g_pack, ignored);
    }
    return 0;
}
