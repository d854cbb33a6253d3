// vestral-bench-funasr-nano: the FunASR-Nano SAN-M encoder on seeded random f16 weights at the released
// shape (d 512, 4 heads, ffn 2048, FSMN 11), two of its layers, over 30 s of audio (500 LFR rows), and the
// adaptor (2 blocks to llm_dim 1024) over the encoder's rows, beside the machine's measured FMA peak.
//   encoder/threads:N   both SAN-M layers and the tail norms, rows read back: GEMM GFLOP/s of the
//                       projections as a share of the FMA peak measured on the same threads right
//                       after; the encoder's time over its products', each timed alone; on 8 threads
//                       the speed-ups of the encoder and of its products beside the FMA loop's
//   adaptor/threads:N   linear, ReLU, linear and the blocks over the 500 rows: its time over the
//                       released encoder's at the same thread count, its products' share of the peak
//   frontend            a request's fbank, LFR stack and positions of 30 s: its time over the encoder's
//                       on 8 threads (the most --threads lists)
//   request_30s         one 30 s request on 8 threads (request_30s/threads:1: on one), each stage's
//                       share of it: fbank+LFR, the encoder (its two layers scaled to the released
//                       50 + 20), the adaptor, the prefill of the
//                       prompt around the adaptor's rows and 100 greedy steps over the host KV cache
//                       on the family's decoder (a two-layer slice of the released Qwen3 at d 1024 with
//                       its 151,936-word head, the layer time scaled to 28 layers, the head counted once
//                       per step and also reported alone)
//   decode_step/threads:N  one step of that slice after the request's prompt, a read pass on as many
//                       threads before each: the bytes it reads (layer matrices, head, host KV cache)
//                       over its median time as a share of the pass's rate (step_read_share)
// Full run: vestral-bench-funasr-nano; --smoke runs a d 64 slice over 20 rows.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../ggml/machine.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/runner_options.h"
#include "models/funasr_nano/decoder/greedy_decode.h"
#include "models/funasr_nano/encoder/encoder_graph.h"
#include "models/funasr_nano/executor/owners.h"
#include "models/funasr_nano/executor/request.h"
#include "models/qwen_decoder/family_loader.h"
#include "models/qwen_decoder/host_kv_admission.h"
#include "packs/runtime_source.h"
#include "shared/model_bench_main.h"
#include "shared/random_pack.h"
#include "shared/random_values.h"
#include "shared/smoke_flag.h"
#include "shared/thread_scaling.h"
#include "../qwen/greedy_step_read.h"

namespace {

using namespace vestral;
using namespace vestral::models::funasr_nano;
using bench::fail;

bool g_smoke = false;

FunasrNanoEncoderMetadata encoder_shape() {
    if (g_smoke) return {2, 0, 64, 4, 16, 128, 11, 560};
    return {2, 0, 512, 4, 128, 2048, 11, 560};
}
FunasrNanoAdaptorMetadata adaptor_shape() {
    if (g_smoke) return {1, 4, 64, 128};
    return {2, 8, 512, 1024};
}
std::uint64_t rows() { return g_smoke ? 20 : 500; }
// The released encoder's SAN-M layers (50 and 20 time-pooling blocks) over the two timed here.
constexpr double kEncoderLayerScale = 70.0 / 2.0;

// A slice of the released language model; its layer time is scaled to the released 28 layers.
FunasrNanoLlmMetadata llm_shape() {
    if (g_smoke) return {1, 128, 4, 2, 32, 256, 512, 1024, 1, 2, 3};
    return {2, 1024, 16, 8, 128, 3072, 151936, 32768, 151644, 151645, 151643};
}
constexpr double kReleasedLlmLayers = 28;
constexpr std::uint64_t kDecodeSteps = 100;  // about 150 words a minute over 30 s

bench::RandomValues random_f32(37);

// Every tensor of `obligations`, shaped by them: matrices f16, norm gains near 1.
std::filesystem::path write_pack(const std::string& name, const std::vector<TensorObligation>& obligations) {
    return bench::write_random_pack(name, bench::contract_tensors(obligations), random_f32);
}

std::optional<std::filesystem::path> g_pack, g_llm_pack;

// Runners take their thread count when they are built; one pair lives at a time.
FunasrNanoEncoderAdapterRuntime load(int threads) {
    if (!g_pack) {
        std::vector<TensorObligation> obligations = funasr_nano_encoder_obligations(encoder_shape());
        for (auto& o : funasr_nano_adaptor_obligations(adaptor_shape())) obligations.push_back(std::move(o));
        g_pack = write_pack("funasr-nano", obligations);
    }
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    auto source = ggml_runtime::open_runtime_source(*g_pack);
    if (!source) fail(source.error().message);
    auto encoder = build_funasr_nano_encoder_runtime(*source, encoder_shape(), ggml_runtime::GraphBackendKind::Cpu);
    if (!encoder) fail(encoder.error().to_string());
    auto adapter = funasr_adaptor_weights(*source, adaptor_shape(), ggml_runtime::GraphBackendKind::Cpu);
    if (!adapter) fail(adapter.error().to_string());
    return {std::move(*encoder), std::move(*adapter)};
}

const std::vector<float>& features() {
    static const std::vector<float> values = random_f32(rows() * encoder_shape().feature_dim, 1.0f);
    return values;
}

std::vector<bench::WeightProduct> encoder_products() {
    const FunasrNanoEncoderMetadata e = encoder_shape();
    const std::uint64_t d = e.d_model, t = rows(), later = e.n_layers + e.tp_blocks - 1;
    return {{e.feature_dim, 3 * d, t, 1}, {d, 3 * d, t, later}, {d, d, t, later + 1}, {d, e.ffn_dim, t, later + 1}, {e.ffn_dim, d, t, later + 1}};
}

using bench::best_of;  // the first pass sizes the runner's working set

std::vector<float> encode(FunasrNanoEncoderAdapterRuntime& rt) {
    auto out = run_funasr_nano_encoder_graph(*rt.encoder, features(), rows(), encoder_shape().feature_dim);
    if (!out) fail(out.error().to_string());
    return std::move(out->data);
}

// The adaptor's weight products over the encoder's rows: linear1, linear2, then per block the four
// attention projections and the two of its feed-forward module.
std::vector<bench::WeightProduct> adaptor_products() {
    const FunasrNanoAdaptorMetadata a = adaptor_shape();
    const std::uint64_t e = a.encoder_dim, l = a.llm_dim, t = rows(), blocks = a.n_layers;
    return {{e, 4 * e, t, 1}, {4 * e, l, t, 1}, {l, l, t, 4 * blocks}, {l, l / 4, t, blocks}, {l / 4, l, t, blocks}};
}

bench::ThreadScaling g_scaling(5, 0.3);  // the smoke run's in main

void encoder(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    auto rt = load(threads);
    const double best = best_of(state, [&] { benchmark::DoNotOptimize(encode(rt).data()); });
    state.counters["best_ms"] = best * 1e3;
    state.counters["gemm_GFLOP_per_s"] = bench::weight_product_flops(encoder_products()) / best / 1e9;
    g_scaling.record(state, threads, best, encoder_products());
}

// Against the released encoder (the two layers' time scaled to its 70), of which it should be a small
// share; its own products' GFLOP/s beside the FMA loop the encoder's run measured.
void adaptor(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    auto rt = load(threads);
    const std::vector<float> hidden = encode(rt);
    const double best = best_of(state, [&] {
        auto out = run_funasr_nano_adapter_graph(*rt.adapter, hidden, rows(), encoder_shape().d_model);
        if (!out) fail(out.error().to_string());
        benchmark::DoNotOptimize(out->values.data());
    });
    const double gflops = bench::weight_product_flops(adaptor_products()) / best / 1e9;
    state.counters["best_ms"] = best * 1e3;
    state.counters["gemm_GFLOP_per_s"] = gflops;
    if (const bench::ThreadRun* e = g_scaling.at(threads)) {
        state.counters["over_released_encoder"] = best / (e->encoder_seconds * kEncoderLayerScale);
        state.counters["fma_peak_share"] = gflops / e->fma_gflops;
    }
}

void frontend(benchmark::State& state) {
    const std::vector<float> samples = random_f32((rows() * 6 + 2) * 160, 0.3f);
    const double best = best_of(state, [&] {
        auto input = funasr_nano_encoder_input(samples, 16000, encoder_shape());
        if (!input) fail(input.error().to_string());
        benchmark::DoNotOptimize(input->values.data());
    });
    state.counters["best_ms"] = best * 1e3;
    const int threads = bench::widest_thread_count({1, 8});
    if (const bench::ThreadRun* e = g_scaling.at(threads)) state.counters[bench::thread_counter("over_encoder", threads)] = best / e->encoder_seconds;
}

// The family's decoder over the slice's pack, loaded under its host-state quote as its owner loads it.
FunasrNanoDecoderRuntime load_decoder(const ggml_runtime::RuntimeSource& source) {
    auto quote = quote_funasr_nano_decoder(source, llm_shape());
    if (!quote) fail(quote.error().to_string());
    auto decoder = measure_funasr_nano_decoder_host_state(source, llm_shape(), ggml_runtime::GraphBackendKind::Cpu, *quote);
    if (!decoder) fail(decoder.error().to_string());
    return std::move(*decoder);
}

std::filesystem::path llm_pack() {
    if (g_llm_pack) return *g_llm_pack;
    const auto& binding = models::qwen_decoder::kFunAsrNanoDecoderBinding;
    auto contract = models::qwen_decoder::build_qwen_decoder_contract(llm_shape().decoder_geometry(), binding.layer_names, binding.tail_names, binding.family);
    if (!contract) fail(contract.error());
    auto obligations = models::qwen_decoder::qwen_decoder_contract_obligations(*contract);
    if (!obligations) fail(obligations.error());
    return *(g_llm_pack = write_pack("funasr-nano-llm", *obligations));
}

// The family's step decoder over a request's prompt: the chat rows around the placeholders (the
// system turn, the instruction and the open assistant turn) with the adaptor's `audio_rows` rows in
// place, and the host KV cache the family allocates for it.
struct RequestDecoder {
    std::unique_ptr<FunasrNanoStepDecoder> decoder;
    std::vector<std::uint32_t> prompt;
};

RequestDecoder request_decoder(FunasrNanoDecoderRuntime& rt, std::vector<float> audio_values, std::uint64_t audio_rows) {
    const FunasrNanoLlmMetadata llm = llm_shape();
    FunasrNanoDecodeJob job;
    job.prompt.ids.assign(12, 100);
    job.prompt.audio_start = job.prompt.ids.size();
    job.prompt.audio_length = audio_rows;
    job.prompt.ids.insert(job.prompt.ids.end(), audio_rows, llm.chatml_im_start_token_id);
    job.prompt.ids.insert(job.prompt.ids.end(), 8, 101);
    job.audio_rows = std::move(audio_values);
    job.planned_positions = job.prompt.ids.size() + kFunasrNanoGenerationBudget - 1;
    std::vector<std::uint32_t> prompt = job.prompt.ids;
    auto cache = models::qwen_decoder::allocate_qwen_host_kv_cache("funasr-nano.decoder.self-kv.host", llm.n_layers, job.planned_positions,
                                                           llm.n_kv_heads, llm.head_dim, rt.decoder.host_kv_element_type, false);
    if (!cache) fail(cache.error());
    return {std::make_unique<FunasrNanoStepDecoder>(rt.decoder, rt.embedding, std::move(cache->cache), std::move(job)), std::move(prompt)};
}

// The stages of one 30 s request, each timed alone on `threads`; prefill and decode go through the
// family's step decoder.
void request_30s(benchmark::State& state, int threads) {
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    auto stages = load(threads);
    auto source = ggml_runtime::open_runtime_source(llm_pack());
    if (!source) fail(source.error().message);
    FunasrNanoDecoderRuntime rt = load_decoder(*source);
    const FunasrNanoLlmMetadata llm = llm_shape();
    const std::vector<float> samples = random_f32((rows() * 6 + 2) * 160, 0.3f);
    double frontend = 1e30, encoder = 1e30, adaptor = 1e30, prefill = 1e30, decode = 1e30, head = 1e30;
    for (auto _ : state) {
        std::vector<float> hidden;
        frontend = std::min(frontend, bench::seconds_of([&] { benchmark::DoNotOptimize(funasr_nano_encoder_input(samples, 16000, encoder_shape())); }));
        encoder = std::min(encoder, bench::seconds_of([&] { hidden = encode(stages); }));
        FunasrNanoAdapterOutput audio;
        adaptor = std::min(adaptor, bench::seconds_of([&] {
            auto out = run_funasr_nano_adapter_graph(*stages.adapter, hidden, rows(), encoder_shape().d_model);
            if (!out) fail(out.error().to_string());
            audio = std::move(*out);
        }));
        const RequestDecoder request = request_decoder(rt, std::move(audio.values), audio.rows);
        bench::GreedySteps steps(*request.decoder, request.prompt);
        prefill = std::min(prefill, bench::seconds_of([&] { steps.step(); }));
        decode = std::min(decode, bench::seconds_of([&] {
            for (std::uint64_t i = 0; i < kDecodeSteps; ++i) steps.step();
        }));
        const std::vector<float> row(llm.d_model, 0.1f);
        head = std::min(head, bench::seconds_of([&] { benchmark::DoNotOptimize(models::qwen_decoder::qwen_decoder_logits(rt.decoder, row)); }));
    }
    const double layers = kReleasedLlmLayers / static_cast<double>(llm.n_layers);
    const double encoder_scaled = encoder * kEncoderLayerScale;
    const double prefill_scaled = bench::released_decoder_seconds(prefill, head, 1, layers);
    const double decode_scaled = bench::released_decoder_seconds(decode, head, kDecodeSteps, layers);
    const double total = frontend + encoder_scaled + adaptor + prefill_scaled + decode_scaled;
    state.counters["request_ms"] = total * 1e3;
    state.counters["logits_head_ms"] = head * 1e3;  // one step's, counted in prefill and decode
    state.counters["frontend_share"] = frontend / total;
    state.counters["encoder_share"] = encoder_scaled / total;
    state.counters["adaptor_share"] = adaptor / total;
    state.counters["prefill_share"] = prefill_scaled / total;
    state.counters["decode_share"] = decode_scaled / total;
}

// One decode step of the decoder's slice after a 30 s request's prompt (random audio rows, one per
// encoder row as the adaptor gives them), a read pass before each on as many threads: the bytes it reads (the
// slice's layer matrices, the head and the host cache at the steps' mean position) over its
// median time.
void decode_step(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    auto source = ggml_runtime::open_runtime_source(llm_pack());
    if (!source) fail(source.error().message);
    FunasrNanoDecoderRuntime rt = load_decoder(*source);
    const RequestDecoder request = request_decoder(rt, random_f32(rows() * llm_shape().d_model, 1.0f), rows());
    bench::GreedySteps steps(*request.decoder, request.prompt);
    bench::report_greedy_step_read_share(state, threads, rt.decoder, steps);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = bench::take_smoke_flag(argc, argv, g_smoke);
    bench::run_bench_in_scope(std::move(args), [&] {
        const double fma_seconds = g_smoke ? 0.02 : 0.3;
        const double fma_gflops_1 = bench::fma_loop_gflops(fma_seconds);
        const bench::FmaPeaks peaks(fma_gflops_1, bench::thread_counts({1, 8}), fma_seconds);
        std::printf("machine: FMA peak %.1f GFLOP/s (1 thread)%s\n", fma_gflops_1, peaks.describe().c_str());
        const int iterations = g_smoke ? 1 : 3;
        g_scaling = bench::ThreadScaling(g_smoke ? 1 : 5, fma_seconds);
        using Run = void (*)(benchmark::State&);
        for (auto [name, run] : {std::pair<const char*, Run>{"encoder", encoder}, std::pair<const char*, Run>{"adaptor", adaptor}}) {
            bench::over_threads(benchmark::RegisterBenchmark(name, run), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        }
        benchmark::RegisterBenchmark("frontend", frontend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        benchmark::RegisterBenchmark("request_30s", request_30s, 8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        benchmark::RegisterBenchmark("request_30s/threads:1", request_30s, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        bench::over_threads(benchmark::RegisterBenchmark("decode_step", decode_step), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(
            g_smoke ? 4 : 20);
    });
    for (const auto& pack : {g_pack, g_llm_pack}) {
        std::error_code ignored;
        if (pack) std::filesystem::remove(*pack, ignored);
    }
    return 0;
}
