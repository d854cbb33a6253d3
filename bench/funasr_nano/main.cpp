// vestral-bench-funasr-nano: the FunASR-Nano SAN-M encoder on seeded random f16 weights at the released
// shape (d 512, 4 heads, ffn 2048, FSMN 11), two of its layers, over 30 s of audio (500 LFR rows), and the
// adaptor (2 blocks to llm_dim 1024) over the encoder's rows, beside the machine's measured FMA peak.
//   encoder/threads:N   both SAN-M layers and the tail norms, rows read back: GEMM GFLOP/s of the
//                       projections as a share of the FMA peak at the same thread count; on 8 threads
//                       the speed-up over 1 beside the machine's own 8/1 peak ratio
//   adaptor/threads:N   linear, ReLU, linear and the blocks over the 500 rows: its time over the
//                       encoder's at the same thread count
//   frontend            a request's fbank, LFR stack and positions of 30 s: its time over the encoder's
//                       on 8 threads
// Full run: vestral-bench-funasr-nano; --smoke runs a d 64 slice over 20 rows.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../ggml/machine.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/runner_options.h"
#include "models/funasr_nano/encoder/encoder_graph.h"
#include "models/funasr_nano/executor/request.h"
#include "packs/gguf_write.h"
#include "packs/runtime_source.h"
#include "shared/random_values.h"
#include "shared/scratch_path.h"
#include "shared/smoke_flag.h"
#include "shared/weight_products.h"

namespace {

using namespace vestral;
using namespace vestral::models::funasr_nano;
using Clock = std::chrono::steady_clock;
using bench::fail;

bench::Machine g_machine;
double g_fma_gflops_8 = 0;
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

bench::RandomValues random_f32(37);

// Every tensor the encoder and the adaptor bind, shaped by their obligations: matrices f16, norm gains near 1.
std::filesystem::path write_pack() {
    const auto path = bench::scratch_path("funasr-nano.gguf");
    std::filesystem::remove(path);
    std::vector<TensorObligation> obligations = funasr_nano_encoder_obligations(encoder_shape());
    for (auto& o : funasr_nano_adaptor_obligations(adaptor_shape())) obligations.push_back(std::move(o));
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    payloads.reserve(obligations.size());
    const auto F32 = ggml_runtime::GgufPackTensorType::F32, F16 = ggml_runtime::GgufPackTensorType::F16;
    for (const auto& o : obligations) {
        if (const auto* v = std::get_if<registry::VectorLen>(&o.rule)) {
            const bool gain = o.tensor.find("norm") != std::string::npos && o.tensor.ends_with(".weight");
            payloads.push_back(bench::f32_bytes(random_f32(v->n, 0.1f, gain ? 1.0f : 0.0f)));
            tensors.push_back({o.tensor, {v->n}, payloads.back(), F32});
            continue;
        }
        const auto& dims = std::get<registry::ExactDims>(o.rule).dims;
        std::uint64_t n = 1;
        for (std::uint64_t d : dims) n *= d;
        const bool matrix = dims.size() == 2;
        payloads.push_back(matrix ? bench::f16_bytes(random_f32(n, 1.0f / std::sqrt(float(dims[0])))) : bench::f32_bytes(random_f32(n, 0.3f)));
        tensors.push_back({o.tensor, dims, payloads.back(), matrix ? F16 : F32});
    }
    ggml_runtime::PackMetadataMap metadata;
    metadata["general.architecture"].v = std::string("vestral-bench-funasr-nano");
    if (auto ok = ggml_runtime::write_gguf_pack(path, metadata, tensors); !ok) fail("pack write failed: " + ok.error().to_string());
    return path;
}

std::optional<std::filesystem::path> g_pack;

// Runners take their thread count when they are built; one pair lives at a time.
FunasrNanoEncoderAdapterRuntime load(int threads) {
    if (!g_pack) g_pack = write_pack();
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

template <class Run>
double best_of(benchmark::State& state, Run run) {
    run();  // the first pass sizes the runner's working set
    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

std::vector<float> encode(FunasrNanoEncoderAdapterRuntime& rt) {
    auto out = run_funasr_nano_encoder_graph(*rt.encoder, features(), rows(), encoder_shape().feature_dim);
    if (!out) fail(out.error().to_string());
    return std::move(out->data);
}

std::map<int, double> g_encoder_seconds;

void encoder(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    auto rt = load(threads);
    const double best = best_of(state, [&] { benchmark::DoNotOptimize(encode(rt).data()); });
    const double gflops = bench::weight_product_flops(encoder_products()) / best / 1e9;
    state.counters["best_ms"] = best * 1e3;
    state.counters["gemm_GFLOP_per_s"] = gflops;
    state.counters[threads == 1 ? "fma_peak_share_1t" : "fma_peak_share_8t"] = gflops / (threads == 1 ? g_machine.fma_gflops_1 : g_fma_gflops_8);
    g_encoder_seconds[threads] = best;
    if (auto one = g_encoder_seconds.find(1); threads > 1 && one != g_encoder_seconds.end()) {
        state.counters["speedup_over_1t"] = one->second / best;
        state.counters["machine_8t_peak_ratio"] = g_fma_gflops_8 / g_machine.fma_gflops_1;
    }
}

void adaptor(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    auto rt = load(threads);
    const std::vector<float> hidden = encode(rt);
    const double best = best_of(state, [&] {
        auto out = run_funasr_nano_adapter_graph(*rt.adapter, hidden, rows(), encoder_shape().d_model);
        if (!out) fail(out.error().to_string());
        benchmark::DoNotOptimize(out->values.data());
    });
    state.counters["best_ms"] = best * 1e3;
    if (auto e = g_encoder_seconds.find(threads); e != g_encoder_seconds.end()) state.counters["over_encoder"] = best / e->second;
}

void frontend(benchmark::State& state) {
    const std::vector<float> samples = random_f32((rows() * 6 + 2) * 160, 0.3f);
    const double best = best_of(state, [&] {
        auto input = funasr_nano_encoder_input(samples, 16000, encoder_shape());
        if (!input) fail(input.error().to_string());
        benchmark::DoNotOptimize(input->values.data());
    });
    state.counters["best_ms"] = best * 1e3;
    if (auto e = g_encoder_seconds.find(8); e != g_encoder_seconds.end()) state.counters["over_encoder_8t"] = best / e->second;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = bench::take_smoke_flag(argc, argv, g_smoke);
    // The sandboxed pack parse would re-run this program as its helper.
    ::setenv("VESTRAL_GGUF_C_PARSER_SANDBOX", "off", 0);
    // Graph building admits host state through the memory broker of a services scope.
    execution::NativeExecutionServices services;
    auto scope = execution::capture_and_enter_request_scope(services);
    const double fma_seconds = g_smoke ? 0.02 : 0.3;
    g_machine.threads = bench::affinity_cpus();
    g_machine.fma_gflops_1 = bench::fma_loop_gflops(fma_seconds);
    g_fma_gflops_8 = bench::fma_loop_gflops_on_threads(8, fma_seconds);
    std::printf("machine: FMA peak %.1f GFLOP/s (1 thread), %.1f GFLOP/s (8 threads, ratio %.2f)\n", g_machine.fma_gflops_1, g_fma_gflops_8,
                g_fma_gflops_8 / g_machine.fma_gflops_1);
    const int iterations = g_smoke ? 1 : 3;
    using Run = void (*)(benchmark::State&);
    for (auto [name, run] : {std::pair<const char*, Run>{"encoder", encoder}, std::pair<const char*, Run>{"adaptor", adaptor}}) {
        benchmark::RegisterBenchmark(name, run)->Arg(1)->Arg(8)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
    }
    benchmark::RegisterBenchmark("frontend", frontend)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    if (g_pack) {
        std::error_code ignored;
        std::filesystem::remove(*g_pack, ignored);
    }
    return 0;
}
