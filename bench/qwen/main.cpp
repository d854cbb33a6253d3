// vestral-bench-qwen: the shared Qwen-style decoder on random weights at a 0.6B-like slice (d 1024,
// 16/8 heads × 128, ffn 3072, 4 layers, vocab 151,936), f16 and q8_0 matrices, beside the machine's
// measured FMA peak and read bandwidth.
//   decode/<type>/threads:N   one step of the reusable graph over 400 positions of q8_0 KV (seeded
//                             from a host cache) plus the logits
//                             head: layer and head weight bytes read per step / time, as a share
//                             of the measured bandwidth (1 thread against the 1-thread figure)
//   decode_step/<type>/threads:N  the same step and logits with a read pass on as many threads
//                             before each (bench/shared/step_beside_read.h): the bytes it reads
//                             (layer and head matrices in their stored type and the 400 positions
//                             of resident KV) over its median time, as a share of the pass's rate
//   decode_step_long/<type>/threads:N  the same after 4,096 positions, where attention is a sixth
//                             of the step's time
//   prefill/<type>/threads:N  390 prompt rows (30 s of audio): GEMM GFLOP/s of the layer matrices
//                             as a share of the one-thread FMA peak; the 8/1 speed-up beside the
//                             machine's own 8/1 peak ratio
//   step_saving/<type>        the step without a logits output against the step that also
//                             multiplies its hidden row by the vocabulary matrix: the time saved
//   batched/<type>            eight sequences in one step of the batched reuse graph against eight
//                             one-sequence steps, 1 thread: the time per token saved
//   encoder/f16/threads:N     the Qwen3-ASR audio encoder (audio_encoder_bench.cpp)
//   request_30s/f16/threads:N one 30 s request at the 0.6B model's shape, each stage's share of it:
//                             the log-mel of 30 s of audio, the encoder over its 3,000 frames (its
//                             two output projections into the decoder's width, the family's
//                             adaptor, run inside the encoder's graph and count in its share), the
//                             prefill of 400 prompt rows (390 audio rows and the chat rows around
//                             them) and 100 greedy steps (about 150 words a minute) with the logits
//                             head; the decoder's slice stands for the model's 28 layers by its layer
//                             time scaled to them, the head counted once
//   serve_batch/width:W       the Qwen serve batch's decoded tokens/s by width (serve_batch_bench.cpp)
// Full run: vestral-bench-qwen; --smoke runs a one-layer, 4,096-word slice with a short machine measurement.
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

#include "../ggml/machine.h"
#include "audio_encoder_bench.h"
#include "serve_batch_bench.h"
#include "common/half_float.h"
#include "execution/native_execution_scope.h"
#include "models/qwen/frontend.h"
#include "models/qwen/pack_contract.h"
#include "models/qwen_decoder/resident_kv_seed.h"
#include "models/qwen_decoder/reuse_graph.h"
#include "packs/gguf_write.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "shared/smoke_flag.h"
#include "shared/random_values.h"
#include "shared/scratch_path.h"
#include "greedy_step_read.h"
#include "shared/thread_counts.h"

namespace {

using namespace vestral;
using namespace vestral::models::qwen_decoder;

bench::Machine g_machine;
bool g_smoke = false;
// kLongHistory: a long request's cache, where the keys and values are an eighth of what a step reads.
constexpr std::uint64_t kHistory = 400, kLongHistory = 4096, kPrefillRows = 390;
constexpr float kRopeBase = 1000000.0f;

QwenDecoderContractGeometry geometry() {
    if (g_smoke) return {1, 1024, 16, 8, 128, 3072, 4096};
    return {4, 1024, 16, 8, 128, 3072, 151936};
}

bench::RandomValues random_f32(11);

// A matrix of the slice in the benchmark's storage type.
std::vector<unsigned char> matrix_bytes(ggml_runtime::GgufPackTensorType type, std::uint64_t in, std::uint64_t out) {
    const std::vector<float> values = random_f32(in * out, 1.0f / std::sqrt(float(in)));
    if (type == ggml_runtime::GgufPackTensorType::Q8_0) {
        const std::uint64_t dims[2] = {in, out};
        return *ggml_runtime::quantize_to_new_bytes(type, dims, values);
    }
    std::vector<unsigned char> bytes(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint16_t h = ggml_runtime::float_to_half(values[i]);
        std::memcpy(bytes.data() + 2 * i, &h, 2);
    }
    return bytes;
}

std::vector<unsigned char> vector_bytes(std::uint64_t n) {
    const std::vector<float> v = random_f32(n, 0.1f);
    std::vector<unsigned char> bytes(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        const float x = 1.0f + v[i];
        std::memcpy(bytes.data() + 4 * i, &x, 4);
    }
    return bytes;
}

// A tied Qwen3 pack under the Qwen3-ASR names.
std::filesystem::path write_pack(ggml_runtime::GgufPackTensorType type) {
    const auto g = geometry();
    const auto path = bench::scratch_path(fmt::format("qwen-{}.gguf", ggml_runtime::pack_tensor_type_name(type)));
    std::filesystem::remove(path);
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    payloads.reserve(g.n_layers * 11 + 2);
    auto add = [&](std::string name, std::vector<std::uint64_t> dims, std::vector<unsigned char> bytes, ggml_runtime::GgufPackTensorType t) {
        payloads.push_back(std::move(bytes));
        tensors.push_back({std::move(name), std::move(dims), payloads.back(), t});
    };
    const auto F32 = ggml_runtime::GgufPackTensorType::F32;
    const std::uint64_t d = g.d_model, q = g.n_heads * g.head_dim, kv = g.n_kv_heads * g.head_dim;
    for (std::uint64_t i = 0; i < g.n_layers; ++i) {
        const QwenLayerNameSet n = models::qwen::qwen3_asr_layer_name_set(i);
        add(n.attn_norm_name, {d}, vector_bytes(d), F32);
        add(n.q_name, {d, q}, matrix_bytes(type, d, q), type);
        add(n.k_name, {d, kv}, matrix_bytes(type, d, kv), type);
        add(n.v_name, {d, kv}, matrix_bytes(type, d, kv), type);
        add(n.o_name, {q, d}, matrix_bytes(type, q, d), type);
        add(n.ffn_norm_name, {d}, vector_bytes(d), F32);
        add(n.gate_name, {d, g.ffn_dim}, matrix_bytes(type, d, g.ffn_dim), type);
        add(n.up_name, {d, g.ffn_dim}, matrix_bytes(type, d, g.ffn_dim), type);
        add(n.down_name, {g.ffn_dim, d}, matrix_bytes(type, g.ffn_dim, d), type);
        add(*n.q_norm_name, {g.head_dim}, vector_bytes(g.head_dim), F32);
        add(*n.k_norm_name, {g.head_dim}, vector_bytes(g.head_dim), F32);
    }
    add("output_norm.weight", {d}, vector_bytes(d), F32);
    add("token_embd.weight", {d, g.vocab_size}, matrix_bytes(type, d, g.vocab_size), type);
    ggml_runtime::PackMetadataMap metadata;
    metadata["general.architecture"].v = std::string("vestral-bench-qwen");
    if (auto ok = ggml_runtime::write_gguf_pack(path, metadata, tensors); !ok) {
        std::fprintf(stderr, "pack write failed: %s\n", ok.error().to_string().c_str());
        std::exit(1);
    }
    return path;
}

std::map<ggml_runtime::GgufPackTensorType, std::filesystem::path> g_packs;

// Written on first use, removed at exit.
const std::filesystem::path& pack(ggml_runtime::GgufPackTensorType type) {
    auto it = g_packs.find(type);
    if (it == g_packs.end()) it = g_packs.emplace(type, write_pack(type)).first;
    return it->second;
}

QwenDecoderRuntime load(ggml_runtime::GgufPackTensorType type, int threads, BackendClass backend = BackendClass::Cpu) {
    auto source = ggml_runtime::open_runtime_source(pack(type));
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    if (!reader) {
        std::fprintf(stderr, "%s\n", reader.error().to_string().c_str());
        std::exit(1);
    }
    const QwenTailNames tail{"output_norm.weight", "token_embd.weight", std::nullopt};
    auto contract = build_qwen_decoder_contract(geometry(), models::qwen::qwen3_asr_layer_name_set, tail, QwenDecoderFamily::Qwen3);
    QwenDecoderRuntimeOptions options;
    options.cpu_threads = static_cast<std::uint64_t>(threads);
    options.graph_logits = true;
    options.backend = backend;
    auto rt = load_qwen_decoder_runtime(*reader, *contract, options);
    if (!rt) {
        std::fprintf(stderr, "%s\n", rt.error().message.c_str());
        std::exit(1);
    }
    return std::move(*rt);
}

// A q8_0 host cache with `positions` random rows in every layer, seeded into an installed reusable graph.
QwenHostKvCache history(QwenDecoderRuntime& rt, std::uint64_t positions) {
    auto cache = build_qwen_host_kv_cache(rt.geometry.n_layers, positions + 1, rt.geometry.n_kv_heads, rt.geometry.head_dim,
                                          rt.host_kv_element_type, false);
    for (auto& layer : *cache) {
        for (std::uint64_t p = 0; p < positions; ++p) {
            const auto row = random_f32(rt.kv_width, 1.0f);
            (void)append_qwen_host_kv_rows(layer, p, row, row);
        }
    }
    if (!build_whole_decoder_reuse_graph(rt, positions + 1, kRopeBase) || !seed_resident_kv_slot_from_host(rt, 0, positions + 1, *cache, positions)) {
        std::fprintf(stderr, "reusable graph setup failed\n");
        std::exit(1);
    }
    return std::move(*cache);
}

std::uint64_t head_bytes(const QwenDecoderRuntime& rt) { return ggml_nbytes(rt.logits_head.graph_output); }

ggml_runtime::GgufPackTensorType type_of(int code) {
    return code == 0 ? ggml_runtime::GgufPackTensorType::F16 : ggml_runtime::GgufPackTensorType::Q8_0;
}

void decode(benchmark::State& state, int type_code) {
    const int threads = static_cast<int>(state.range(0));
    QwenDecoderRuntime rt = load(type_of(type_code), threads);
    const QwenHostKvCache cache = history(rt, kHistory);
    const auto row = random_f32(rt.geometry.d_model, 1.0f);
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto step = decode_step_whole_decoder_serial(rt, row, kHistory);
        auto logits = qwen_decoder_logits(rt, step->hidden);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(logits);
    }
    const double bytes = double(rt.layer_weight_bytes + head_bytes(rt));
    const double gbs = bytes * double(state.iterations()) / total / 1e9;
    state.counters["weight_MB_per_step"] = bytes / 1e6;
    state.counters["GB_per_s"] = gbs;
    state.counters["bandwidth_share"] = gbs / (threads == 1 ? g_machine.read_gbs_1 : g_machine.read_gbs_all);
    state.counters["host_kv_q8_0"] = rt.host_kv_element_type == KvElementType::Q8_0 ? 1 : 0;
}

void decode_step(benchmark::State& state, int type_code, std::uint64_t positions) {
    const int threads = static_cast<int>(state.range(0));
    QwenDecoderRuntime rt = load(type_of(type_code), threads);
    const QwenHostKvCache cache = history(rt, positions);
    const auto row = random_f32(rt.geometry.d_model, 1.0f);
    const bench::StepBesideRead t = bench::time_step_beside_read(state, threads, [&] {
        auto step = decode_step_whole_decoder_serial(rt, row, positions);
        if (!step) {
            std::fprintf(stderr, "decode step failed: %s\n", step.error().to_string().c_str());
            std::exit(1);
        }
        benchmark::DoNotOptimize(qwen_decoder_logits(rt, step->hidden));
    });
    bench::report_step_read_share(state, bench::qwen_step_read_bytes(rt, positions), t);
}

std::map<std::string, double> g_prefill_seconds;

void prefill(benchmark::State& state, int type_code) {
    const int threads = static_cast<int>(state.range(0));
    QwenDecoderRuntime rt = load(type_of(type_code), threads);
    const auto rows = random_f32(kPrefillRows * rt.geometry.d_model, 1.0f);
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto out = prefill_whole_decoder_single(rt, rows, kPrefillRows, kRopeBase);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(out);
    }
    const auto& g = geometry();
    const double params = double(g.n_layers) * double(g.d_model) *
                          double(2 * g.n_heads * g.head_dim + 2 * g.n_kv_heads * g.head_dim + 3 * g.ffn_dim);
    const double per_pass = total / double(state.iterations());
    const double gflops = 2.0 * params * kPrefillRows / per_pass / 1e9;
    state.counters["gemm_GFLOP_per_s"] = gflops;
    state.counters["fma_peak_share_1t"] = gflops / g_machine.fma_gflops_1;
    const std::string key = fmt::format("{}/{}", type_code, threads);
    g_prefill_seconds[key] = per_pass;
    if (threads > 1) {
        if (auto one = g_prefill_seconds.find(fmt::format("{}/1", type_code)); one != g_prefill_seconds.end()) {
            state.counters["speedup_over_1t"] = one->second / per_pass;
            state.counters["machine_peak_ratio"] = g_machine.fma_gflops_all / g_machine.fma_gflops_1;
        }
    }
}

// The step alone against the step whose graph also multiplies the final row by the vocabulary.
void step_saving(benchmark::State& state, int type_code) {
    QwenDecoderRuntime rt = load(type_of(type_code), 1);
    const QwenHostKvCache cache = history(rt, kHistory);
    const auto row = random_f32(rt.geometry.d_model, 1.0f);
    double alone = 0, with_logits = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto step = decode_step_whole_decoder_serial(rt, row, kHistory);
        auto t1 = std::chrono::steady_clock::now();
        auto logits = qwen_decoder_logits(rt, step->hidden);
        auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(logits);
        alone += std::chrono::duration<double>(t1 - t0).count();
        with_logits += std::chrono::duration<double>(t2 - t0).count();
    }
    state.counters["step_ms"] = 1e3 * alone / double(state.iterations());
    state.counters["step_with_logits_ms"] = 1e3 * with_logits / double(state.iterations());
    state.counters["saving_share"] = 1.0 - alone / with_logits;
}

// Eight sequences over the same 400-position history: one batched step against eight serial ones.
void batched(benchmark::State& state, int type_code) {
    constexpr std::uint64_t kSequences = 8;
    QwenDecoderRuntime rt = load(type_of(type_code), 1);
    const QwenHostKvCache cache = history(rt, kHistory);
    const auto rows = random_f32(kSequences * rt.geometry.d_model, 1.0f);
    const std::span<const float> row(rows.data(), rt.geometry.d_model);
    const std::vector<const QwenHostKvCache*> seeds(kSequences, &cache);
    const std::vector<std::uint64_t> positions(kSequences, kHistory);
    double serial = 0, together = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (std::uint64_t s = 0; s < kSequences; ++s) benchmark::DoNotOptimize(decode_step_whole_decoder_serial(rt, row, kHistory));
        serial += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // The first batched step builds and seeds the graph; the timed ones reuse it.
    const std::span<const QwenHostKvCache* const> seed(seeds);
    if (!decode_step_whole_decoder(rt, std::span<const float>(rows), positions, kSequences, kRopeBase, kHistory + 1, seed)) {
        std::fprintf(stderr, "batched graph setup failed\n");
        std::exit(1);
    }
    for (std::int64_t i = 0; i < state.iterations(); ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(decode_step_whole_decoder(rt, std::span<const float>(rows), positions, kSequences, kRopeBase, kHistory + 1,
                                                           std::nullopt));
        together += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["serial_ms_per_token"] = 1e3 * serial / double(state.iterations() * kSequences);
    state.counters["batched_ms_per_token"] = 1e3 * together / double(state.iterations() * kSequences);
    state.counters["batched_over_serial"] = together / serial;
}

// The front end at the model's settings (400-sample window, hop 160, 128 mels); the filter
// values do not change its cost.
models::qwen::QwenMelFrontend mel_frontend() {
    models::qwen::QwenMelFrontend f;
    f.n_fft = 400;
    f.hop_length = 160;
    f.n_mels = 128;
    f.sample_rate = 16000;
    f.window = random_f32(f.n_fft, 1.0f);
    f.mel_filters = random_f32((f.n_fft / 2 + 1) * f.n_mels, 0.01f);
    for (float& w : f.mel_filters) w = std::abs(w);
    return f;
}

void request_30s(benchmark::State& state) {
    constexpr std::uint64_t kModelLayers = 28, kPromptRows = 400, kSteps = 100;
    const int threads = static_cast<int>(state.range(0));
    QwenDecoderRuntime rt = load(ggml_runtime::GgufPackTensorType::F16, threads);
    const QwenHostKvCache cache = history(rt, kHistory);
    const models::qwen::QwenMelFrontend frontend = mel_frontend();
    const audio::AudioBuffer audio{audio::AudioSamples::shared(random_f32(30 * 16000, 0.1f)), 16000, 1};
    const auto prompt = random_f32(kPromptRows * rt.geometry.d_model, 1.0f);
    const auto row = random_f32(rt.geometry.d_model, 1.0f);
    using Clock = std::chrono::steady_clock;
    auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    double mel = 0, encoder = 0, prefill_layers = 0, step_layers = 0, head = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        auto features = models::qwen::qwen_logmel(audio, frontend);
        mel += since(t);
        if (!features) {
            std::fprintf(stderr, "log-mel failed: %s\n", features.error().to_string().c_str());
            std::exit(1);
        }
        encoder += qwen_audio_encoder_pass_seconds(*features, threads);
        t = Clock::now();
        benchmark::DoNotOptimize(prefill_whole_decoder_single(rt, prompt, kPromptRows, kRopeBase));
        prefill_layers += since(t);
        for (std::uint64_t i = 0; i < kSteps; ++i) {
            t = Clock::now();
            auto step = decode_step_whole_decoder_serial(rt, row, kHistory);
            step_layers += since(t);
            if (!step) {
                std::fprintf(stderr, "decode step failed: %s\n", step.error().to_string().c_str());
                std::exit(1);
            }
            t = Clock::now();
            benchmark::DoNotOptimize(qwen_decoder_logits(rt, step->hidden));
            head += since(t);
        }
    }
    const double scale = double(kModelLayers) / double(rt.geometry.n_layers);
    const double prefill = prefill_layers * scale, decode = step_layers * scale + head;
    const double total = mel + encoder + prefill + decode;
    state.counters["request_s"] = total / double(state.iterations());
    state.counters["real_time_factor"] = total / double(state.iterations()) / 30.0;
    state.counters["mel_share"] = mel / total;
    state.counters["encoder_share"] = encoder / total;
    state.counters["prefill_share"] = prefill / total;
    state.counters["decode_share"] = decode / total;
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
    std::printf("machine: FMA peak %.1f GFLOP/s (1 thread), %.1f GFLOP/s (%d threads, ratio %.2f); read %.1f GB/s (1 thread), %.1f GB/s (all)\n",
                g_machine.fma_gflops_1, g_machine.fma_gflops_all, g_machine.threads, g_machine.fma_gflops_all / g_machine.fma_gflops_1,
                g_machine.read_gbs_1, g_machine.read_gbs_all);
    const int iterations = g_smoke ? 1 : 5;
    for (int type = 0; type < 2; ++type) {
        const char* name = type == 0 ? "f16" : "q8_0";
        bench::over_threads(benchmark::RegisterBenchmark(fmt::format("decode/{}", name).c_str(), decode, type), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations * 4);
        bench::over_threads(benchmark::RegisterBenchmark(fmt::format("decode_step/{}", name).c_str(), decode_step, type, kHistory), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations * 4);
        bench::over_threads(benchmark::RegisterBenchmark(fmt::format("decode_step_long/{}", name).c_str(), decode_step, type, kLongHistory), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations * 4);
        bench::over_threads(benchmark::RegisterBenchmark(fmt::format("prefill/{}", name).c_str(), prefill, type), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        benchmark::RegisterBenchmark(fmt::format("step_saving/{}", name).c_str(), step_saving, type)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations * 4);
        benchmark::RegisterBenchmark(fmt::format("batched/{}", name).c_str(), batched, type)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations * 2);
    }
    register_qwen_audio_encoder_benchmarks(g_machine, g_smoke, iterations);
    bench::over_threads(benchmark::RegisterBenchmark("request_30s/f16", request_30s), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(
        g_smoke ? 1 : 2);
    register_qwen_serve_batch_benchmarks(g_smoke, [](BackendClass backend) { return load(ggml_runtime::GgufPackTensorType::Q8_0, 1, backend); });
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    for (const auto& [type, path] : g_packs) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    return 0;
}
