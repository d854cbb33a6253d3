// vestral-bench-wav2vec2: the wav2vec2 encoder on seeded random weights stored as a pack stores them
// (f16 kernels and matrices, f32 vectors) at the base model's shape (H 768, 12 heads, ffn 3072, 2 of
// its layers, positional kernel 128 in 16 groups, 32 characters) over 30 s (1499 frames), beside the
// machine's measured FMA peak.
//   encoder/threads:N   the whole graph; the stem (extractor, projection, positional convolution)
//                       timed apart on the same runtime without its layers: the extractor
//                       convolutions' GFLOP/s over the stem's time and the layers' GEMM GFLOP/s over
//                       the rest, each as a share of the FMA peak at that thread count; the 8/1
//                       speed-up beside the machine's 8/1 peak ratio; the attention's products as a
//                       share of the layers' FLOPs; the self-attention blocks (projections, scores,
//                       softmax, context) timed alone on the same runtime, over the layers' time
//   request_30s/threads:N
//                       one 30 s request as the executor runs it, each stage timed: the front end
//                       (the waveform normalised), the encoder and the host decode (the CTC
//                       policy's decode over the logit rows): front_end_share, encoder_share and
//                       decode_share. The base model has 12 layers to the bench's 2: the encoder's
//                       time is its stem (timed on the same runtime without layers, as above) plus
//                       the layers' time scaled by 12 / 2. CTC has no autoregressive step, so the
//                       host decode's share stands where a step's read share would.
//   live/threads:N      30 s pushed into the CTC live worker in 20 ms frames, a poll after each,
//                       then finished, each decode the front end, the encoder and the CTC decode
//                       on the bench's runtime: the processor time of all threads per second of
//                       audio (cpu_per_audio_second), the decodes per second of audio and a
//                       decode's mean time over the whole clip's encoder best time beside it.
// Full run: vestral-bench-wav2vec2; --smoke runs an H 64, 2-layer slice over 1 s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../ggml/machine.h"
#include "common/half_float.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/runner_options.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "decoding/ctc_traced_decode.h"
#include "models/wav2vec2_ctc/encoder/encoder_graph.h"
#include "models/wav2vec2_ctc/executor/request.h"
#include "models/wav2vec2_ctc/frontend/waveform.h"
#include "nn/wav2vec2.h"
#include "packs/gguf_write.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "registry/audio_frame.h"
#include "streaming/ctc_worker.h"
#include "shared/encoder_threads.h"
#include "shared/model_bench_main.h"
#include "shared/process_cpu.h"
#include "shared/random_pack.h"
#include "shared/random_values.h"
#include "shared/scratch_path.h"
#include "shared/smoke_flag.h"
#include "shared/step_beside_read.h"

namespace {

using namespace vestral;
using namespace vestral::models::wav2vec2_ctc;
using Clock = std::chrono::steady_clock;

bench::ModelBenchMachine g_measured;
bool g_smoke = false;

Wav2Vec2CtcRuntimeConfig config() {
    Wav2Vec2CtcRuntimeConfig c;
    c.n_layers = 2;
    c.hidden_size = g_smoke ? 64 : 768;
    c.n_heads = g_smoke ? 2 : 12;
    c.head_dim = c.hidden_size / c.n_heads;
    c.ffn_dim = 4 * c.hidden_size;
    c.vocab_size = 32;
    c.num_conv_pos_embeddings = g_smoke ? 16 : 128;
    c.num_conv_pos_embedding_groups = g_smoke ? 4 : 16;
    return c;
}

std::uint64_t samples() { return g_smoke ? 16000 : 480000; }

bench::RandomValues random_f32(31);
using bench::fail;

// Matrices f16 at the scale of their input width, vectors f32, norm gains near 1.
std::filesystem::path write_pack() {
    std::vector<bench::RandomPackTensor> tensors;
    for (const RequiredTensor& t : wav2vec2_required_tensors(config())) {
        std::uint64_t n = 1;
        for (auto x : t.dims) n *= x;
        const bool vector = t.dims.size() == 1;
        const bool norm = t.name.find("norm.weight") != std::string::npos || t.name.find("gn.weight") != std::string::npos;
        tensors.push_back({t.name, t.dims, !vector, vector ? 0.1f : 1.0f / std::sqrt(float(n / t.dims.back())), norm ? 1.0f : 0.0f});
    }
    return bench::write_random_pack("wav2vec2", tensors, random_f32);
}

std::optional<std::filesystem::path> g_pack;

// The runner's thread count is taken when it is built.
std::unique_ptr<Wav2Vec2CtcRuntime> load(int threads) {
    if (!g_pack) g_pack = write_pack();
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    auto source = ggml_runtime::open_runtime_source(*g_pack);
    if (!source) fail(source.error().message);
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    if (!reader) fail(reader.error().to_string());
    auto host = wav2vec2_weight_binding(*reader, config());
    if (!host) fail(host.error().to_string());
    auto rt = build_wav2vec2_ctc_runtime(*host, config(), *source, ggml_runtime::GraphBackendKind::Cpu);
    if (!rt) fail(rt.error().to_string());
    return std::move(*rt);
}

const std::vector<float>& wave() {
    static const std::vector<float> w = normalize_wav2vec2_waveform(random_f32(samples(), 0.3f));
    return w;
}

double extractor_flops() {
    double flops = 0, length = double(samples());
    for (std::uint64_t j = 0; j < kExtractorLayers; ++j) {
        length = std::floor((length - double(kExtractorKernels[j])) / double(kExtractorStrides[j])) + 1;
        flops += 2.0 * length * double(kExtractorKernels[j]) * (j == 0 ? 1.0 : double(kExtractorChannels)) * double(kExtractorChannels);
    }
    return flops;
}

double layer_gemm_flops(double frames) {
    const Wav2Vec2CtcRuntimeConfig c = config();
    const double h = double(c.hidden_size), f = double(c.ffn_dim);
    return double(c.n_layers) * 2.0 * frames * (4 * h * h + 2 * h * f);
}

double attention_flops(double frames) { return double(config().n_layers) * 4.0 * frames * frames * double(config().hidden_size); }

double best_of(Wav2Vec2CtcRuntime& rt, benchmark::State* state) {
    return bench::best_timed(state, [&] {
        const auto t0 = Clock::now();
        auto out = compute_wav2vec2_ctc_logits(rt, wave());
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!out) fail(out.error().to_string());
        benchmark::DoNotOptimize(out->values.data());
        return s;
    });
}

// Every layer's self-attention block chained over one window of random hidden states.
double attention_seconds(Wav2Vec2CtcRuntime& rt) {
    const Wav2Vec2CtcRuntimeConfig& c = rt.config;
    const std::uint64_t frames = wav2vec2_frame_count(samples());
    const std::vector<float> hidden = random_f32(frames * c.hidden_size, 1.0f);
    const nn::Wav2Vec2LayerDims dims{c.hidden_size, c.n_heads, c.head_dim, frames, 1e-5f};
    double best = 1e30;
    for (int i = 0; i < 4; ++i) {
        auto started = ggml_runtime::start_graph(*rt.runner);
        if (!started) fail(started.error());
        ggml_runtime::RunnerGraph& g = *started;
        auto x = ggml_runtime::runner_new_tensor_2d_f32(g, c.hidden_size, frames, "bench_hidden");
        if (!x) fail(x.error().to_string());
        ggml_set_input(x->tensor);
        ggml_tensor* state = x->tensor;
        nn::GraphBuilder b(g);
        for (const nn::Wav2Vec2LayerWeights& layer : rt.layers) state = nn::wav2vec2_self_attention(b, state, layer, dims);
        if (auto ok = b.status(); !ok) fail(ok.error().error.to_string());
        if (auto ok = ggml_runtime::checked_set_output(g, state); !ok) fail(ok.error().to_string());
        if (auto ok = ggml_runtime::upload_f32_input(g, x->tensor, hidden, "bench_hidden"); !ok) fail(ok.error().to_string());
        const auto t0 = Clock::now();
        const ggml_runtime::OutputRequest request{state, frames * c.hidden_size};
        auto out = ggml_runtime::compute_graph_outputs_f32(g, std::span(&request, 1));
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!out) fail(out.error().to_string());
        if (i > 0) best = std::min(best, s);  // the first run places the graph
    }
    return best;
}

bench::EncoderThreads g_encoder;

void encoder(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    auto rt = load(threads);
    const double frames = double(wav2vec2_frame_count(samples()));
    const double best = best_of(*rt, &state);
    auto layers = std::move(rt->layers);
    rt->layers.clear();
    const double stem = best_of(*rt, nullptr);
    rt->layers = std::move(layers);
    const double attention = attention_seconds(*rt);
    const double peak = g_measured.fma.at(threads);
    const double fe = extractor_flops() / stem / 1e9, gemm = (layer_gemm_flops(frames) + attention_flops(frames)) / (best - stem) / 1e9;
    state.counters["best_ms"] = best * 1e3;
    state.counters["stem_share_of_encoder"] = stem / best;
    state.counters["extractor_fma_peak_share"] = fe / peak;
    state.counters["layer_fma_peak_share"] = gemm / peak;
    state.counters["attention_share_of_layer_flops"] = attention_flops(frames) / (layer_gemm_flops(frames) + attention_flops(frames));
    state.counters["attention_over_layer_time"] = attention / (best - stem);
    g_encoder.record_scaling(state, threads, best, g_measured);
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The encoder's logits of the normalised samples and the time they took.
Wav2Vec2Logits timed_logits(Wav2Vec2CtcRuntime& rt, std::span<const float> input, double& seconds) {
    const auto start = Clock::now();
    auto out = compute_wav2vec2_ctc_logits(rt, input);
    seconds += since(start);
    if (!out) fail(out.error().to_string());
    return std::move(*out);
}

std::size_t ctc_decode(const Wav2Vec2Logits& logits) {
    const std::uint64_t width = config().vocab_size;
    std::vector<std::span<const float>> rows;
    for (std::uint64_t f = 0; f < logits.frames; ++f) rows.emplace_back(logits.values.data() + f * width, width);
    decoding::CtcDecodeInputs inputs;
    inputs.vocab_size = width;
    inputs.blank_token_id = config().blank_token_id;
    inputs.decode_text = [](std::span<const std::uint32_t> ids) -> std::expected<std::string, std::string> { return std::string(ids.size(), 'x'); };
    auto out = decoding::run_ctc_decode_traced(kWav2Vec2DecodePolicy, rows, inputs, {}, std::nullopt);
    if (!out) fail("wav2vec2-ctc decode failed");
    return out->token_ids.size();
}

void request_30s(benchmark::State& state) {
    constexpr double kModelLayers = 12;
    const int threads = static_cast<int>(state.range(0));
    auto rt = load(threads);
    const std::vector<float> audio = random_f32(samples(), 0.3f);
    double front_end = 0, whole = 0, stem = 0, decode = 0;
    std::size_t tokens = 0;
    auto request = [&] {
        auto start = Clock::now();
        const std::vector<float> input = wav2vec2_encoder_input(rt->config, audio);
        front_end += since(start);
        const Wav2Vec2Logits logits = timed_logits(*rt, input, whole);
        start = Clock::now();
        tokens = ctc_decode(logits);
        decode += since(start);
        auto layers = std::move(rt->layers);
        rt->layers.clear();
        timed_logits(*rt, input, stem);
        rt->layers = std::move(layers);
    };
    request();  // places both graphs
    front_end = whole = stem = decode = 0;
    for (auto _ : state) request();
    const double n = double(state.iterations());
    const double encoder = stem + std::max(whole - stem, 0.0) * kModelLayers / double(config().n_layers);
    bench::report_stage_shares(state, {{"front_end", front_end / n}, {"encoder", encoder / n}, {"decode", decode / n}});
    state.counters["tokens"] = double(tokens);
}

// The live worker over 30 s of random audio in 20 ms frames, a poll after each, at the cadence a
// live session keeps (the system clock's). Each decode is one request's road on the runtime.
void live(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    auto rt = load(threads);
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    std::vector<std::int16_t> pcm;
    for (float v : random_f32(samples(), 0.3f)) pcm.push_back(static_cast<std::int16_t>(v * 32767.0f));
    std::size_t decodes = 0;
    double decoding = 0;
    auto text_of = [&](const audio::AudioBuffer& window) {
        ++decodes;
        const auto start = Clock::now();
        const auto samples = audio::audio_samples_slice(window.samples);
        const std::vector<float> input = wav2vec2_encoder_input(rt->config, std::vector<float>(samples.begin(), samples.end()));
        auto logits = compute_wav2vec2_ctc_logits(*rt, input);
        if (!logits) fail(logits.error().to_string());
        std::string text(ctc_decode(*logits), 'x');
        decoding += since(start);
        return text;
    };
    double cpu = 0;
    auto stream = [&] {
        streaming::CtcFrameStreamingWorker worker(streaming::CtcWorkerSettings{
            .identity = {"bench", "bench"},
            .session_id = "bench",
            .partial_decode = [&](const audio::AudioBuffer& w) -> std::expected<decoding::CtcDecodeOutput, registry::ExecutorBindingError> {
                return decoding::CtcDecodeOutput{text_of(w), {}, {}, 0};
            },
            .final_decode = [&](const audio::AudioBuffer& w) -> std::expected<registry::TranscriptionResult, registry::ExecutorBindingError> {
                registry::TranscriptionResult r;
                r.text = text_of(w);
                return r;
            },
            .clock = streaming::system_monotonic_clock(),
            .min_samples = 400,
        });
        const double begin = bench::process_cpu_seconds();
        constexpr std::size_t kFrame = 320;
        for (std::size_t at = 0, seq = 0; at + kFrame <= pcm.size(); at += kFrame, ++seq) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(pcm.data() + at);
            auto frame = realtime::make_realtime_audio_frame({bytes, 2 * kFrame}, 16000, 1, seq, seq * 20);
            if (!frame || !worker.push_frame(*frame) || !worker.poll_partial()) fail("the live worker refused a frame");
        }
        if (!worker.finish()) fail("the live worker failed to finish");
        cpu += bench::process_cpu_seconds() - begin;
    };
    stream();  // places the graphs
    cpu = decoding = 0;
    decodes = 0;
    for (auto _ : state) stream();
    const double n = double(state.iterations()), audio_seconds = double(samples()) / 16000.0;
    state.counters["cpu_per_audio_second"] = cpu / n / audio_seconds;
    state.counters["decodes_per_audio_second"] = double(decodes) / n / audio_seconds;
    state.counters["decode_over_clip_encoder"] = decoding / double(decodes) / best_of(*rt, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = bench::take_smoke_flag(argc, argv, g_smoke);
    bench::run_model_bench(std::move(args), g_smoke, g_measured, [] {
        bench::over_threads(benchmark::RegisterBenchmark("encoder", encoder), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(g_smoke ? 1 : 3);
        bench::over_threads(benchmark::RegisterBenchmark("request_30s", request_30s), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(g_smoke ? 1 : 3);
        bench::over_threads(benchmark::RegisterBenchmark("live", live), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(g_smoke ? 1 : 2);
    });
    if (g_pack) {
        std::error_code ignored;
        std::filesystem::remove(*g_pack, ignored);
    }
    return 0;
}
