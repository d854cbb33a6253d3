// One decode step of a 4-layer seq2seq decoder at the Whisper-tiny shape (d 384, 6 heads, 448
// self-KV positions, one new token), built and computed on one CPU thread. Per step it reports the
// graph build time, the compute time and the compute time of the step's weight products alone
// (the same GEMVs chained on a graph of their own), all measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "shared/bench_weights.h"
#include "ggml_runtime/checked_ops/arithmetic.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/cpu_graph.h"
#include "ggml_runtime/graph_compute.h"
#include "ggml_runtime/input_upload.h"
#include "nn/decoder.h"
#include "nn/resident_kv.h"
#include "shared/scoped_main.h"

namespace {

using namespace vestral;
using namespace vestral::ggml_runtime;
using Clock = std::chrono::steady_clock;

// The width equals heads times head dimension, 6 * 64 = 384, and the square projection matrices
// below rely on that, so change the three together.
constexpr uint64_t kLayers = 4, kWidth = 384, kHeads = 6, kHeadDim = 64, kFfn = 1536, kPositions = 448;
constexpr uint64_t kPosition = 224;  // the new token's cache row: half the history is filled

using bench::must;

GgmlGraphRunner one_thread_runner() {
    GraphRunnerOptions options;
    options.cpu_threads = 1;
    graph_context_bytes_stored(options, 4096);
    return must(init_graph_runner_backend(options));
}

// Weights and cross planes in one arena, filled with small random values.
class Model {
public:
    Model(GgmlGraphRunner& runner, uint64_t cross_span) : weights_(runner, kLayers * 26) {
        for (uint64_t l = 0; l < kLayers; ++l) {
            auto sq = [&] { return weights_.matrix(kWidth, kWidth); };
            auto vec = [&](uint64_t n) { return weights_.vector(n); };
            // The initializer is positional, so the entries must follow the field order of
            // DecoderLayerWeights. Many neighbours share a shape, and swapping two of them would
            // still compile.
            layers_.push_back({vec(kWidth), vec(kWidth), sq(), vec(kWidth), sq(), vec(kWidth), sq(), vec(kWidth), sq(),
                               vec(kWidth), vec(kWidth), vec(kWidth), sq(), vec(kWidth), sq(), vec(kWidth), vec(kWidth),
                               vec(kWidth), weights_.matrix(kWidth, kFfn), vec(kFfn), weights_.matrix(kFfn, kWidth),
                               vec(kWidth)});
            cross_.push_back({weights_.plane(kWidth, cross_span), weights_.plane(kWidth, cross_span)});
        }
        weights_.upload();
    }
    const std::vector<nn::DecoderLayerWeights>& layers() const { return layers_; }
    const std::vector<nn::CrossKvPlanes>& cross() const { return cross_; }

private:
    // The vectors below hold tensors made by this arena, so they are usable only as long as it
    // lives.
    bench::BenchWeights weights_;
    std::vector<nn::DecoderLayerWeights> layers_;
    std::vector<nn::CrossKvPlanes> cross_;
};

struct Built {
    RunnerGraph graph;
    ggml_tensor* input;
    ggml_tensor* output;
};

Built build_step(GgmlGraphRunner& runner, const Model& model, const nn::ResidentKvCache& kv, uint64_t cross_span) {
    RunnerGraph g = std::move(*start_graph(runner));
    ggml_tensor* x = must(runner_new_tensor_2d_f32(g, kWidth, 1, "token")).tensor;
    ggml_set_input(x);
    std::vector<nn::DecoderSelfKvStep> self_kv;
    for (const auto& layer : kv.layers) self_kv.push_back({layer.key, layer.value});
    // kPosition + 1 = 225 counts cache rows 0 to 224, the new token's own row included. cross_span
    // must be the value the model's planes were created with, since nothing here derives it from
    // them.
    const nn::DecoderLayerConfig c{kWidth,     kHeads,     kHeadDim, 1,      1,    kPosition + 1,
                                   kPosition,  kPositions, cross_span, cross_span, kWidth, 1e-5f,
                                   nn::FfnActivation::Gelu};
    // The callback appends one layer to g and returns its hidden state. It needs no user context,
    // hence the void type and the null pointer. A layer that fails to build returns its error
    // through the stack, which ends as the exception below.
    auto out = nn::run_decoder_layer_stack<nn::DecoderLayerWeights, void>(
        x, model.layers(), model.cross(), self_kv, kPosition, nullptr,
        [&](size_t, ggml_tensor* h, const nn::DecoderLayerWeights& w, const nn::CrossKvPlanes& cross,
            const nn::DecoderSelfKvStep& step, void*) -> std::expected<ggml_tensor*, nn::DecoderStackError> {
            auto layer = nn::build_seq2seq_decoder_layer(g, h, c, w, step, cross);
            if (!layer) return std::unexpected(layer.error());
            return layer->output;
        });
    if (!out) throw std::runtime_error(out.error().to_string());
    // The graph moves into the result while x and the output remain plain pointers to tensors
    // created in it, so they must not be used once the returned graph is gone.
    return {std::move(g), x, *out};
}

// The step's weight products alone, chained so that each one feeds the next.
Built build_gemv_chain(GgmlGraphRunner& runner, const Model& model) {
    RunnerGraph g = std::move(*start_graph(runner));
    ggml_tensor* x = must(runner_new_tensor_2d_f32(g, kWidth, 1, "token")).tensor;
    ggml_set_input(x);
    ggml_tensor* h = x;
    // Six products keep the width at 384; the up product widens it to 1536 and the down product
    // brings it back, so up must come before down for the next layer to fit. That is 6 * 384 * 384
    // + 2 * 384 * 1536 = 2,064,384 weights a layer. In one chain, all 32 products are needed for
    // the single output.
    for (const nn::DecoderLayerWeights& w : model.layers()) {
        for (ggml_tensor* weight : {w.q_weight, w.k_weight, w.v_weight, w.o_weight, w.cross_q_weight, w.cross_o_weight,
                                    w.ffn_up_weight, w.ffn_down_weight}) {
            h = must(checked_mul_mat(g, weight, h, false)).tensor;
        }
    }
    return {std::move(g), x, h};
}

// The clock covers the upload as well as the compute; only filling the token vector stays outside.
// Both kinds of graph end in a tensor of 384 values, so the same call serves either.
double compute_ms(Built& b) {
    std::vector<float> token(kWidth, 0.1f);
    auto t0 = Clock::now();
    if (auto ok = upload_f32_input(b.graph, b.input, token, "token"); !ok) throw std::runtime_error(ok.error().to_string());
    if (auto out = compute_graph_output(b.graph, b.output, kWidth); !out) {
        throw std::runtime_error(out.error().to_string());
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void decoder_step(benchmark::State& state) {
    const uint64_t cross_span = static_cast<uint64_t>(state.range(0));
    GgmlGraphRunner runner = one_thread_runner();
    GgmlGraphRunner gemv_runner = one_thread_runner();
    Model model(runner, cross_span);
    // The cache is built once and every iteration decodes at the same row, so the history length
    // and the work don't grow as the benchmark runs.
    nn::ResidentKvCache kv = must(nn::build_resident_kv_cache(runner, kLayers, kHeadDim, kPositions, kHeads, 1,
                                                              "bench_kv", KvElementType::F16, KvElementType::F16));
    double build = 0, step = 0, gemv = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        Built b = build_step(runner, model, kv, cross_span);
        const double built = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const double computed = compute_ms(b);
        Built chain = build_gemv_chain(gemv_runner, model);
        const double products = compute_ms(chain);
        build += built;
        step += computed;
        gemv += products;
        // Manual time is in seconds: 1 ms of build and 4 ms of compute give 0.005. The chained
        // products are left out and show up only in the counters.
        state.SetIterationTime((built + computed) / 1e3);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["build_ms"] = build / n;
    state.counters["compute_ms"] = step / n;
    state.counters["gemv_alone_ms"] = gemv / n;
    // Both sums run over the same iterations, so the count cancels and the ratio needs no division
    // by n.
    state.counters["build_over_compute"] = build / step;
    state.counters["compute_over_gemv"] = step / gemv;
}

BENCHMARK(decoder_step)
    ->ArgName("cross_span")
    ->Arg(1500)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) { return bench::run_benchmarks_in_services_scope(argc, argv); }
