// The admitted runner against bare ggml, in the same run.
//
// admitted_runner_decoder_step: one decoder step (decoder_graph.h) built and computed per iteration
// through the admitted graph runner (the runner's graph context, an admitted step buffer, compute)
// and the same graph built on a plain context and placed by a preallocated graph allocator; the
// counter `runner_over_bare` is the ratio of their mean times (goal: at most 1.05), and
// `runner_over_bare_best` the ratio of their fastest steps, which a loaded machine disturbs less.
//
// pack_load_import_over_residency: loading a 40 MB generated pack by host import over loading it
// resident (`import_over_residency`, goal: at most 0.2).
#include "memory/runner_step.h"

#include <benchmark/benchmark.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml-test-hooks.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/half_float.h"
#include "execution/loaded_weight_set.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "packs/gguf_write.h"
#include "shared/decoder_graph.h"
#include "shared/scratch_path.h"

namespace {

using namespace vestral;
using namespace vestral::ggml_runtime;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <class T>
T must(std::expected<T, GgmlCpuGraphError> r) {
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
}

// A services scope for the benchmark thread: every runner buffer is admitted through its broker.
struct BenchScope {
    execution::NativeExecutionServices services;
    execution::PreviousNativeExecutionScope previous = execution::capture_and_enter_request_scope(services);
};

GgmlGraphRunner one_thread_runner() {
    GraphRunnerOptions options;
    options.cpu_threads = 1;
    graph_context_bytes_stored(options, 4096);
    return must(init_graph_runner_backend(options));
}

// The bare road: weights in their own buffer, a graph allocator reserved once for the step.
class BareStep {
public:
    BareStep() {
        ggml_backend_cpu_set_n_threads(backend_, 1);
        weights_ctx_ = ggml_init({ggml_tensor_overhead() * 64, nullptr, true});
        weights_ = vestral::bench::decoder_step_weights(weights_ctx_);
        weights_buffer_ = ggml_backend_alloc_ctx_tensors(weights_ctx_, backend_);
        ggml_backend_buffer_clear(weights_buffer_, 0);
        allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
        Graph g = build();
        ggml_gallocr_reserve(allocator_, g.graph);
        ggml_free(g.ctx);
    }
    ~BareStep() {
        ggml_gallocr_free(allocator_);
        ggml_backend_buffer_free(weights_buffer_);
        ggml_free(weights_ctx_);
        ggml_backend_free(backend_);
    }
    void run(const std::vector<float>& token) {
        Graph g = build();
        ggml_gallocr_alloc_graph(allocator_, g.graph);
        ggml_backend_tensor_set(g.input, token.data(), 0, token.size() * sizeof(float));
        ggml_backend_graph_compute(backend_, g.graph);
        ggml_free(g.ctx);
    }
    const std::vector<ggml_tensor*>& weights() const { return weights_; }

private:
    struct Graph {
        ggml_context* ctx;
        ggml_cgraph* graph;
        ggml_tensor* input;
    };
    Graph build() {
        ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 512 + ggml_graph_overhead(), nullptr, true});
        ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, vestral::bench::kStepWidth);
        ggml_set_input(x);
        ggml_cgraph* graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, vestral::bench::decoder_step_graph(ctx, weights_, x));
        return {ctx, graph, x};
    }

    ggml_backend_t backend_ = ggml_backend_cpu_init();
    ggml_context* weights_ctx_;
    std::vector<ggml_tensor*> weights_;
    ggml_backend_buffer_t weights_buffer_;
    ggml_gallocr_t allocator_;
};

// The admitted road: weights in an admitted arena, each step a runner graph.
class AdmittedStep {
public:
    AdmittedStep() : runner_(one_thread_runner()), arena_(must(create_static_tensor_arena_context(runner_, 1 << 20))) {
        weights_ = vestral::bench::decoder_step_weights(arena_.context());
        if (auto ok = allocate_static_arena_tensor(arena_); !ok) throw std::runtime_error(ok.error().to_string());
        // Written like the bare road's weights, so both read real pages.
        ggml_backend_buffer_clear(arena_.storage->buffer(), 0);
    }
    void run(const std::vector<float>& token) {
        auto started = start_graph(runner_);
        if (!started) throw std::runtime_error(started.error());
        RunnerGraph g = std::move(*started);
        ggml_tensor* x = must(runner_new_tensor_1d(g, vestral::bench::kStepWidth, "token")).tensor;
        ggml_tensor* logits = vestral::bench::decoder_step_graph(g.context, weights_, x);
        // The logits stay on the backend, as the bare road's do: no read-back is timed.
        if (auto root = mark_side_effect_root_plain(g, logits); !root) throw std::runtime_error(root.error().to_string());
        if (auto up = upload_f32_input(g, x, token, "token"); !up) throw std::runtime_error(up.error().to_string());
        if (auto out = compute_side_effect_graph(g); !out) throw std::runtime_error(out.error().to_string());
    }

private:
    GgmlGraphRunner runner_;
    StaticTensorArena arena_;
    std::vector<ggml_tensor*> weights_;
};

void admitted_runner_decoder_step(benchmark::State& state) {
    BenchScope scope;
    BareStep bare;
    AdmittedStep admitted;
    const std::vector<float> token(vestral::bench::kStepWidth, 0.1f);
    double bare_s = 0, admitted_s = 0;
    double bare_best = std::numeric_limits<double>::infinity(), admitted_best = bare_best;
    for (auto _ : state) {
        auto start = Clock::now();
        bare.run(token);
        const double b = seconds_since(start);
        start = Clock::now();
        admitted.run(token);
        const double a = seconds_since(start);
        bare_s += b;
        admitted_s += a;
        bare_best = std::min(bare_best, b);
        admitted_best = std::min(admitted_best, a);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["bare_ms"] = bare_s / n * 1e3;
    state.counters["runner_ms"] = admitted_s / n * 1e3;
    state.counters["runner_over_bare"] = admitted_s / bare_s;
    state.counters["runner_over_bare_best"] = admitted_best / bare_best;
}

// Two f16 layers of 10 M values each: a 40 MB pack.
std::filesystem::path write_pack() {
    // One name per process: runs side by side must not meet at one path.
    const auto path = ::bench::scratch_path("memory-pack.gguf");
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<unsigned char> bytes(20'000'000);
    for (size_t i = 0; i < bytes.size(); i += 2) {
        const uint16_t h = float_to_half(dist(rng));
        bytes[i] = static_cast<unsigned char>(h & 0xFF);
        bytes[i + 1] = static_cast<unsigned char>(h >> 8);
    }
    const GgufPackTensor tensors[] = {{"layer0.weight", {2000, 5000}, bytes, GgufPackTensorType::F16},
                                      {"layer1.weight", {5000, 2000}, bytes, GgufPackTensorType::F16}};
    if (auto w = write_gguf_pack(path, {}, tensors); !w) throw std::runtime_error(w.error().message);
    return path;
}

double load_seconds(GgmlGraphRunner& runner, const RuntimeSource& source) {
    const auto start = Clock::now();
    auto loaded = load_gguf_weights_to_backend(runner, source);
    if (!loaded) throw std::runtime_error(loaded.error().to_string());
    return seconds_since(start);
}

void pack_load_import_over_residency(benchmark::State& state) {
    // The pack is parsed in process; the sandbox child is not this program.
    setenv("VESTRAL_GGUF_C_PARSER_SANDBOX", "off", 1);
    BenchScope scope;
    const auto path = write_pack();
    auto source = open_runtime_source(path);
    if (!source) throw std::runtime_error(source.error().message);
    GgmlGraphRunner runner = one_thread_runner();
    double import_s = 0, resident_s = 0;
    for (auto _ : state) {
        import_s += load_seconds(runner, *source);
        ggml_test_cpu_set_host_ptr_import(false);
        resident_s += load_seconds(runner, *source);
        ggml_test_cpu_set_host_ptr_import(true);
    }
    std::filesystem::remove(path);
    const double n = static_cast<double>(state.iterations());
    state.counters["import_ms"] = import_s / n * 1e3;
    state.counters["resident_ms"] = resident_s / n * 1e3;
    state.counters["import_over_residency"] = import_s / resident_s;
}

}  // namespace

void register_runner_step_benchmarks(double min_time) {
    benchmark::RegisterBenchmark("admitted_runner_decoder_step", admitted_runner_decoder_step)->Unit(benchmark::kMillisecond)->MinTime(min_time);
    benchmark::RegisterBenchmark("pack_load_import_over_residency", pack_load_import_over_residency)->Unit(benchmark::kMillisecond)->MinTime(min_time);
}
