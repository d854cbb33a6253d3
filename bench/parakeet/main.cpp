// vestral-bench-parakeet: the FastConformer encoder of a Parakeet-TDT pack on seeded random weights
// (matrices f16) at d 512, 8 heads, ffn 2048, kernel 9, 256 subsampling channels, 17 layers, over
// 30 s of log-mel frames (T 3000, T' 375), beside the machine's measured FMA peak.
//   encoder/threads:N   the whole encoder, joint features read back: the GFLOP/s of its weight
//                       products (and with the attention's score and value products) as a share
//                       of the FMA peak at the same thread count; the 8/1 speed-up beside the
//                       machine's own 8/1 peak ratio
//   block/threads:N     one conformer block, the 17-layer encoder's time less the 1-layer one's over
//                       16, against its eleven weight products timed alone at the same shapes
//   tdt_host_decode     greedy token-and-duration decoding on the host (predictor 640, joint 640,
//                       vocabulary 1025, five durations) over the encoder's features, as a share of
//                       the encoder's time on one and on eight threads
//   request_30s/<tdt|ctc>/threads:N
//                       one 30 s request as the executor runs it, each stage timed apart: the
//                       front end (log-mel), the encoder (the TDT one ending in the joint
//                       projection, the CTC one in the vocabulary head) and the host decode (greedy
//                       token-and-duration decoding on the request's threads, or the CTC policy's
//                       decode over the logits), as front_end_share, encoder_share and
//                       decode_share; the shape is the 110M model's whole encoder, so nothing is
//                       scaled. The decode's work follows the random joint (tokens beside it).
//   decode_step/threads:N
//                       one emitted symbol of the TDT host decoder (the joint over a frame, the
//                       predictor's two LSTM layers fed the token, its output projected to the joint
//                       width), each after a read pass on N threads: its f32 weights' bytes over its
//                       median time as a share of that pass, the step's rows split over the N
//                       threads as a request's are.
// Full run: vestral-bench-parakeet; --smoke runs a d 64, 2-layer pack over 200 frames.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../ggml/machine.h"
#include "common/half_float.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/runner_options.h"
#include "models/fastconformer/encoder_graph.h"
#include "decoding/ctc_traced_decode.h"
#include "models/parakeet/encoder_builds.h"
#include "models/parakeet/encoder_weights.h"
#include "models/parakeet/frontend.h"
#include "models/parakeet_ctc/request_path.h"
#include "models/parakeet_tdt/weights.h"
#include "packs/gguf_write.h"
#include "packs/pack_metadata.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "shared/model_bench_main.h"
#include "shared/weight_products.h"
#include "shared/smoke_flag.h"
#include "shared/random_values.h"
#include "shared/scratch_path.h"
#include "shared/step_beside_read.h"

namespace {

using namespace vestral;
using models::parakeet::ParakeetTdtRuntimeConfig;
using Clock = std::chrono::steady_clock;

bench::Machine g_machine;
bench::FmaPeaks g_fma;
bool g_smoke = false;

ParakeetTdtRuntimeConfig config(std::uint64_t layers) {
    ParakeetTdtRuntimeConfig c;
    c.n_layers = layers;
    c.hidden_size = g_smoke ? 64 : 512;
    c.n_heads = g_smoke ? 4 : 8;
    c.head_dim = c.hidden_size / c.n_heads;
    c.ffn_dim = 4 * c.hidden_size;
    c.conv_kernel = 9;
    c.n_mels = 80;
    c.subsampling_factor = 8;
    c.subsampling_channels = g_smoke ? 16 : 256;
    c.vocab_size = g_smoke ? 33 : 1025;
    c.pred_hidden = g_smoke ? 32 : 640;
    c.pred_layers = 2;
    c.joint_hidden = g_smoke ? 32 : 640;
    c.n_durations = 5;
    c.max_symbols_per_step = 10;
    c.blank_token_id = static_cast<std::uint32_t>(c.vocab_size - 1);
    c.scale_input = false;
    return c;
}

std::uint64_t full_layers() { return g_smoke ? 2 : 17; }
std::uint64_t mel_frames() { return g_smoke ? 200 : 3000; }
std::uint64_t encoder_frames() { return (mel_frames() + 7) / 8; }

using bench::fail;

bench::RandomValues random_f32(29);

using bench::f32_bytes;

std::vector<unsigned char> f16_bytes(const std::vector<float>& v) {
    std::vector<unsigned char> bytes(v.size() * 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::uint16_t h = ggml_runtime::float_to_half(v[i]);
        std::memcpy(bytes.data() + 2 * i, &h, 2);
    }
    return bytes;
}

ggml_runtime::PackMetadataMap metadata(const ParakeetTdtRuntimeConfig& c) {
    ggml_runtime::PackMetadataMap m;
    m["general.architecture"] = {std::string("parakeet-fastconformer-tdt")};
    const std::pair<const char*, std::uint64_t> keys[] = {
        {"n_layers", c.n_layers},       {"hidden_size", c.hidden_size},
        {"n_heads", c.n_heads},         {"head_dim", c.head_dim},
        {"ffn_dim", c.ffn_dim},         {"conv_kernel", c.conv_kernel},
        {"n_mels", c.n_mels},           {"subsampling_factor", 8},
        {"subsampling_channels", c.subsampling_channels}, {"scale_input", 0},
        {"vocab_size", c.vocab_size},   {"blank_token_id", c.blank_token_id},
        {"pred_hidden", c.pred_hidden}, {"pred_layers", 2},
        {"joint_hidden", c.joint_hidden}, {"n_durations", c.n_durations},
        {"max_symbols_per_step", c.max_symbols_per_step}};
    for (auto [k, v] : keys) ggml_runtime::put_pack_metadata_u32(m, fmt::format("parakeet-tdt.{}", k), static_cast<std::uint32_t>(v));
    ggml_runtime::put_pack_metadata_u32_array(m, "parakeet-tdt.durations", {0, 1, 2, 3, 4});
    std::vector<std::string> tokens;
    for (std::uint64_t i = 0; i + 1 < c.vocab_size; ++i) tokens.push_back(fmt::format("{}p{}", i % 3 == 0 ? "\u2581" : "", i));
    tokens.push_back("<blk>");
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", std::move(tokens));
    return m;
}

// The CTC variant of the same encoder: the keys the two share, the vocabulary head in place of the
// joint projection.
models::parakeet::ParakeetCtcRuntimeConfig ctc_config() {
    const ParakeetTdtRuntimeConfig tdt = config(full_layers());
    models::parakeet::ParakeetCtcRuntimeConfig c;
    static_cast<models::parakeet::ParakeetEncoderKeys&>(c) = tdt;
    c.blank_token_id = tdt.blank_token_id;
    return c;
}

// Every tensor of the contract: matrices f16 scaled by their fan-in, norm gains near 1, BatchNorm
// variances positive, the rest small f32.
std::filesystem::path write_pack(const std::string& name, const std::vector<models::fastconformer::TensorObligation>& obligations,
                                 const ggml_runtime::PackMetadataMap& metadata) {
    const auto path = bench::scratch_path(name);
    std::vector<std::vector<unsigned char>> payloads;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    payloads.reserve(obligations.size());
    for (const auto& o : obligations) {
        std::vector<std::uint64_t> dims;
        if (const auto* v = std::get_if<registry::VectorLen>(&o.rule)) {
            dims = {v->n};
        } else {
            dims = std::get<registry::ExactDims>(o.rule).dims;
        }
        std::uint64_t n = 1;
        for (std::uint64_t d : dims) n *= d;
        auto type = ggml_runtime::GgufPackTensorType::F32;
        std::vector<float> values;
        if (o.tensor.ends_with("norm.weight")) {
            values = random_f32(n, 0.1f, 1.0f);
        } else if (o.tensor.ends_with("bn.var")) {
            values = random_f32(n, 0.4f, 1.0f);
        } else if (dims.size() == 2 && !o.tensor.contains("pos_bias")) {
            values = random_f32(n, std::sqrt(3.0f / float(dims[0])));
            type = ggml_runtime::GgufPackTensorType::F16;
        } else {
            values = random_f32(n, 0.1f);
        }
        payloads.push_back(type == ggml_runtime::GgufPackTensorType::F16 ? f16_bytes(values) : f32_bytes(values));
        tensors.push_back({o.tensor, dims, payloads.back(), type});
    }
    if (auto ok = ggml_runtime::write_gguf_pack(path, metadata, tensors); !ok) fail("pack write failed: " + ok.error().to_string());
    return path;
}

std::filesystem::path write_pack(std::uint64_t layers) {
    const ParakeetTdtRuntimeConfig c = config(layers);
    return write_pack(fmt::format("parakeet-{}.gguf", layers), models::parakeet::parakeet_tdt_tensor_obligations(c), metadata(c));
}

std::map<std::uint64_t, std::filesystem::path> g_packs;
std::optional<std::filesystem::path> g_ctc_pack;

struct Loaded {
    ggml_runtime::RuntimeSource source;
    ggml_runtime::GgufTensorReader reader;
    std::unique_ptr<models::fastconformer::FastConformerEncoderRuntime> encoder;
};

// The runner's thread count is taken when it is built; one runtime lives at a time. `read` and
// `build` are the variant's weight reader and encoder build.
Loaded open_encoder(const std::filesystem::path& pack, int threads, const auto& config, const auto& read, const auto& build) {
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    auto source = ggml_runtime::open_runtime_source(pack);
    if (!source) fail(source.error().message);
    auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
    if (!reader) fail(reader.error().to_string());
    auto weights = read(*reader, config);
    if (!weights) fail(weights.error().to_string());
    auto encoder = build(*weights, config, *source, false);
    if (!encoder) fail(encoder.error().to_string());
    return {std::move(*source), std::move(*reader), std::move(*encoder)};
}

Loaded load(std::uint64_t layers, int threads) {
    if (!g_packs.contains(layers)) g_packs[layers] = write_pack(layers);
    return open_encoder(g_packs[layers], threads, config(layers), models::parakeet::read_parakeet_tdt_encoder_weights,
                        models::parakeet::build_tdt_encoder_runtime);
}

// The CTC encoder on the whole depth, from a pack of its own (its linears carry biases).
Loaded load_ctc(int threads) {
    const auto c = ctc_config();
    if (!g_ctc_pack) g_ctc_pack = write_pack("parakeet-ctc.gguf", models::parakeet::parakeet_ctc_tensor_obligations(c), {});
    return open_encoder(*g_ctc_pack, threads, c, models::parakeet::read_parakeet_ctc_encoder_weights, models::parakeet::build_ctc_encoder_runtime);
}

const std::vector<float>& mel() {
    static const std::vector<float> values = random_f32(mel_frames() * 80, 2.0f);
    return values;
}

// Best of the timed runs after one warm-up, and the last output.
double best_encoder_seconds(Loaded& loaded, int runs, models::fastconformer::EncoderOutput* last = nullptr) {
    const models::fastconformer::LogMelFeatures features{mel(), mel_frames(), 80};
    double best = 1e30;
    for (int r = 0; r <= runs; ++r) {
        const auto t0 = Clock::now();
        auto out = models::fastconformer::compute_fastconformer_encoder(*loaded.encoder, features);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!out) fail(out.error().to_string());
        if (r > 0) best = std::min(best, s);
        if (last != nullptr) *last = std::move(*out);
    }
    return best;
}

std::vector<bench::WeightProduct> block_products() {
    const auto c = config(1);
    const std::uint64_t d = c.hidden_size, f = c.ffn_dim, t = encoder_frames();
    return {{d, f, t, 2}, {f, d, t, 2}, {d, d, t, 4}, {d, d, 2 * t - 1, 1}, {d, 2 * d, t, 1}, {d, d, t, 1}};
}

std::vector<bench::WeightProduct> encoder_products() {
    const auto c = config(full_layers());
    std::vector<bench::WeightProduct> out;
    out.push_back({c.subsampling_channels * ((c.n_mels - 1) / 8 + 1), c.hidden_size, encoder_frames(), 1});
    for (bench::WeightProduct p : block_products()) {
        p.count *= c.n_layers;
        out.push_back(p);
    }
    out.push_back({c.hidden_size, c.joint_hidden, encoder_frames(), 1});
    return out;
}

int runs() { return g_smoke ? 1 : 3; }

std::map<int, double> g_encoder_seconds;
models::fastconformer::EncoderOutput g_features;

void encoder(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    Loaded loaded = load(full_layers(), threads);
    double best = 0;
    for (auto _ : state) best = best_encoder_seconds(loaded, runs(), &g_features);
    const double gflops = bench::weight_product_flops(encoder_products()) / best / 1e9;
    state.counters["best_ms"] = best * 1e3;
    state.counters["gemm_GFLOP_per_s"] = gflops;
    const double peak = g_fma.at(threads);
    state.counters[bench::thread_counter("fma_peak_share", threads)] = gflops / peak;
    // The attention's own products beside the weights': content and position scores, then the
    // weighted values, per head.
    const auto c = config(full_layers());
    const double t = double(encoder_frames()), d = double(c.hidden_size);
    const double attention = double(c.n_layers) * 2.0 * d * (t * t + t * (2 * t - 1) + t * t);
    state.counters["with_attention_peak_share"] = (bench::weight_product_flops(encoder_products()) + attention) / best / 1e9 / peak;
    g_encoder_seconds[threads] = best;
    if (auto one = g_encoder_seconds.find(1); threads > 1 && one != g_encoder_seconds.end()) {
        state.counters["speedup_over_1t"] = one->second / best;
        state.counters[bench::thread_counter("machine", threads) + "_peak_ratio"] = g_fma.at(threads) / g_fma.at(1);
    }
}

void block(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    double block_seconds = 0;
    for (auto _ : state) {
        double seconds[2] = {};
        for (int i = 0; i < 2; ++i) {
            Loaded loaded = load(i == 0 ? 1 : full_layers(), threads);
            seconds[i] = best_encoder_seconds(loaded, runs());
        }
        block_seconds = (seconds[1] - seconds[0]) / double(full_layers() - 1);
    }
    const double gemms = bench::weight_products_seconds(block_products(), threads, runs());
    state.counters["block_ms"] = block_seconds * 1e3;
    state.counters["block_gemms_ms"] = gemms * 1e3;
    state.counters["block_over_gemms"] = block_seconds / gemms;
}

// The predictor and joint as the CPU road holds them: read whole onto the host.
struct HostDecoder {
    models::parakeet_tdt::TdtPredictorWeights predictor;
    models::parakeet_tdt::TdtJointWeights joint;
};

HostDecoder read_host_decoder(const Loaded& loaded) {
    const auto c = config(full_layers());
    auto predictor = models::parakeet_tdt::read_parakeet_tdt_predictor_weights(loaded.reader, c);
    if (!predictor) fail(predictor.error().to_string());
    auto joint = models::parakeet_tdt::read_parakeet_tdt_joint_weights(loaded.reader, c);
    if (!joint) fail(joint.error().to_string());
    return {std::move(*predictor), std::move(*joint)};
}

// On the host, as the CPU road decodes; the features are the 8-thread encoder run's.
void tdt_host_decode(benchmark::State& state) {
    Loaded loaded = load(full_layers(), 8);
    if (g_features.values.empty()) best_encoder_seconds(loaded, 0, &g_features);
    const auto c = config(full_layers());
    const HostDecoder host = read_host_decoder(loaded);
    double best = 1e30;
    std::size_t tokens = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto out = models::parakeet_tdt::decode_tdt_greedy_host(g_features.values, g_features.frames, c, host.predictor, host.joint, {}, {});
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        if (!out) fail(out.error());
        tokens = out->size();
    }
    state.counters["decode_ms"] = best * 1e3;
    state.counters["tokens"] = double(tokens);
    for (auto [threads, seconds] : g_encoder_seconds) state.counters[bench::thread_counter("share_of_encoder", threads)] = best / seconds;
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The request's samples: noise, since no stage's cost follows the audio's content.
const std::vector<float>& samples() {
    static const std::vector<float> values = random_f32(mel_frames() * 160, 0.1f);
    return values;
}

struct StageSeconds {
    double front_end = 0, encoder = 0, decode = 0;
};

// The front end and the encoder as encode_parakeet_samples runs them, each timed.
models::fastconformer::EncoderOutput front_end_and_encoder(Loaded& loaded, StageSeconds& t) {
    static const models::parakeet::ParakeetMelFrontend frontend = models::parakeet::parakeet_mel_config(80);
    auto start = Clock::now();
    auto mel = models::parakeet::parakeet_ctc_logmel(frontend, samples());
    t.front_end += since(start);
    if (!mel) fail(mel.error().to_string());
    start = Clock::now();
    auto out = models::fastconformer::compute_fastconformer_encoder(*loaded.encoder, {mel->values, mel->n_frames, mel->n_mels});
    t.encoder += since(start);
    if (!out) fail(out.error().to_string());
    return std::move(*out);
}

// The CTC request's decode: the variant's policy over the logit rows, as its request path calls it.
std::size_t ctc_decode(const models::fastconformer::EncoderOutput& logits) {
    std::vector<std::span<const float>> rows;
    for (std::uint64_t f = 0; f < logits.frames; ++f) rows.emplace_back(logits.values.data() + f * logits.width, logits.width);
    decoding::CtcDecodeInputs inputs;
    inputs.vocab_size = logits.width;
    inputs.blank_token_id = ctc_config().blank_token_id;
    inputs.decode_text = [](std::span<const std::uint32_t> ids) -> std::expected<std::string, std::string> { return std::string(ids.size(), 'x'); };
    auto out = decoding::run_ctc_decode_traced(models::parakeet_ctc::kParakeetCtcDecodePolicy, rows, inputs, {}, std::nullopt);
    if (!out) fail("parakeet-ctc decode failed");
    return out->token_ids.size();
}

// One request per iteration after a warm one, which builds the encoder's session.
void request_30s(benchmark::State& state, bool tdt) {
    const int threads = static_cast<int>(state.range(0));
    Loaded loaded = tdt ? load(full_layers(), threads) : load_ctc(threads);
    const HostDecoder host = tdt ? read_host_decoder(loaded) : HostDecoder{};
    const auto c = config(full_layers());
    std::size_t tokens = 0;
    auto request = [&](StageSeconds& t) {
        const models::fastconformer::EncoderOutput features = front_end_and_encoder(loaded, t);
        const auto start = Clock::now();
        if (tdt) {
            auto out = models::parakeet_tdt::decode_tdt_greedy_host(features.values, features.frames, c, host.predictor, host.joint, {}, {},
                                                                    static_cast<std::uint64_t>(threads));
            if (!out) fail(out.error());
            tokens = out->size();
        } else {
            tokens = ctc_decode(features);
        }
        t.decode += since(start);
    };
    StageSeconds warm, t;
    request(warm);
    for (auto _ : state) request(t);
    const double n = double(state.iterations());
    bench::report_stage_shares(state, {{"front_end", t.front_end / n}, {"encoder", t.encoder / n}, {"decode", t.decode / n}});
    state.counters["tokens"] = double(tokens);
}

// The bytes one emitted symbol reads: the joint's output rows, the projection, both LSTM layers'
// gate rows and biases, the token's embedding row and the layers' state, all f32 on the host.
double tdt_step_bytes(const HostDecoder& host) {
    const auto& p = host.predictor;
    const auto& j = host.joint;
    double floats = double(j.out_weight.size() + j.out_bias.size() + j.pred_weight.size() + j.pred_bias.size() + p.pred_hidden);
    for (const auto& layer : p.layers) floats += double(layer.w_ih.size() + layer.w_hh.size() + layer.b_ih.size() + layer.b_hh.size() + 2 * p.pred_hidden);
    return floats * sizeof(float);
}

// One symbol as the greedy loop takes it: the joint's ReLU hidden and logits over a frame, then the
// emitted token through the predictor and its output projected, the rows split over N threads.
void decode_step(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    Loaded loaded = load(full_layers(), 1);
    const HostDecoder host = read_host_decoder(loaded);
    const std::vector<float> frame = random_f32(host.joint.joint_hidden, 1.0f);
    models::parakeet_tdt::TdtHostDecoder decoder(host.predictor, host.joint, static_cast<std::uint64_t>(threads));
    const auto blank = static_cast<std::uint32_t>(config(full_layers()).vocab_size - 1);
    if (auto ok = decoder.reset_and_prefill(blank); !ok) fail(ok.error());
    std::uint32_t token = 0;
    const bench::StepBesideRead t = bench::time_step_beside_read(state, threads, [&] {
        auto logits = decoder.joint(frame);
        if (!logits) fail(logits.error());
        token = (token + 1) % blank;
        if (auto ok = decoder.advance(token); !ok) fail(ok.error());
        benchmark::DoNotOptimize(logits->data());
    });
    bench::report_step_read_share(state, tdt_step_bytes(host), t);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = bench::take_smoke_flag(argc, argv, g_smoke);
    bench::run_bench_in_scope(std::move(args), [&] {
        const double fma_seconds = g_smoke ? 0.02 : 0.3;
        g_machine.threads = bench::affinity_cpus();
        g_machine.fma_gflops_1 = bench::fma_loop_gflops(fma_seconds);
        g_fma = bench::FmaPeaks(g_machine.fma_gflops_1, bench::thread_counts({1, 8}), fma_seconds);
        std::printf("machine: FMA peak %.1f GFLOP/s (1 thread)%s, %d threads\n", g_machine.fma_gflops_1, g_fma.describe().c_str(),
                    g_machine.threads);
        bench::over_threads(benchmark::RegisterBenchmark("encoder", encoder), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
        bench::over_threads(benchmark::RegisterBenchmark("block", block), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
        benchmark::RegisterBenchmark("tdt_host_decode", tdt_host_decode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(runs());
        for (bool tdt : {true, false}) {
            bench::over_threads(benchmark::RegisterBenchmark(tdt ? "request_30s/tdt" : "request_30s/ctc", request_30s, tdt), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(runs());
        }
        bench::over_threads(benchmark::RegisterBenchmark("decode_step", decode_step), {1, 8})->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(g_smoke ? 3 : 200);
    });
    std::error_code ignored;
    for (const auto& [layers, path] : g_packs) std::filesystem::remove(path, ignored);
    if (g_ctc_pack) std::filesystem::remove(*g_ctc_pack, ignored);
    return 0;
}
