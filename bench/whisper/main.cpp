// vestral-bench-whisper: the Whisper compute path on random weights, beside the machine's
// measured FMA peak and memory bandwidth.
//   encoder/<shape>/threads:N  GFLOP/s of the encoder layers over 1,500 frames; share of the
//                              one-thread FMA peak; 4- and 8-thread speed-up over one thread next to the
//                              machine's own 8/1 peak ratio
//   decode/<shape>/<graph>/threads:N
//                              (shapes tiny, base, small; tiny_q8_0 and base_q8_0 with the layer
//                              matrices in q8_0, as a quantised pack's)
//                              one single-token step at vocab 51,865, on a graph built per step or on
//                              the reusable graph: decoder weight bytes read per token (layer
//                              matrices + output projection) / median step time, as a share of the
//                              read bandwidth on as many threads measured before each step (the pass
//                              leaves the weights out of the cache, so each step reads them from
//                              memory); the cross-attention store's bytes beside it; everything a
//                              step reads (weights, cross-attention store, self-attention rows) as the
//                              same share; each step over the floor its own pass gives its bytes
//                              (median, tenth and ninetieth percentiles over the pairs) and the read
//                              rate's spread; the step's time in weight products, attention, other nodes
//                              and outside the nodes (also in µs per step); the threads' meeting points
//                              and waits per token and their share of the threads' time
//   request_30s                the trained tiny checkpoint on a 30 s window: shares of mel,
//                              prelude, encoder and decode
//   executor_30s               the same window as a request through the registry to the Whisper
//                              executor's pooled owners
//   kernel_request/threads:N   a 10 s clip through the kernel's file path on the warm checkpoint
//                              (media, speech gate, mel, prelude, encoder, decode): each stage's
//                              share, the share spent on setup (weight uploads, decoder statics,
//                              the cross-attention write graph), and the request's time over the
//                              engine's own stages on the same audio and threads, run in turn
//                              with the requests (medians; wall and processor time)
//   kernel_rss                 a kernel in a process of its own: resident memory idle and at its
//                              peak after four requests, over the pack bytes plus what memory
//                              admission holds admitted; the fresh pages its last request faulted in
//   kernel_rss_random/<shape>  the same on random f16 weights at Whisper tiny's and base's shapes
//   live_session/<pack>/threads:N/frame_ms:F
//                              a live session of the kernel on the trained tiny checkpoint
//                              (fixture) or random weights at base's shape (base), the clip pushed
//                              in F ms frames with a poll after each: its real-time factor
//                              (processing time / audio time) and its processor time on all
//                              threads per second of audio
//   snapshot_parts/threads:N   the live session's clip as one snapshot of the trained tiny checkpoint
//                              decodes it on the calling thread (language detected): its time, the
//                              share of it the language rows save against a step's whole vocabulary,
//                              and the shares building and placing the cross-attention write graph
//                              and the one-token step graph take (the latter built once per snapshot)
//   serve_batch/width:N        16 requests of that checkpoint served by the serve-batch engine at
//                              batch width N on a simulated accelerator: generated tokens/s and
//                              the ratio to width 1
// Full run: vestral-bench-whisper; --smoke runs the tiny shapes with a short machine measurement.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../ggml/machine.h"
#include "direct_stages.h"
#include "fixture_pack.h"
#include "kernel_request.h"
#include "live_session.h"
#include "models/whisper/runtime/runner_options.h"
#include "serve_batch.h"
#include "snapshot_parts.h"
#include "common/half_float.h"
#include "ggml-ext.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/cpu_graph.h"
#include "models/whisper/encoder/encoder_session.h"
#include "models/whisper/executor/unified_run.h"
#include "registry/native_execution_services.h"
#include "registry/request_dispatch.h"
#include "shared/median.h"
#include "shared/smoke_flag.h"
#include "shared/scratch_path.h"
#include "shared/thread_counts.h"

namespace {

using namespace vestral;
using namespace vestral::models::whisper;
using bench::import_fixture_pack;

bench::Machine g_machine;
bool g_smoke = false;

struct Shape {
    const char* name;
    std::uint64_t d, layers, heads;
    bool q8_0 = false;  // the decoder's layer matrices in q8_0, as a quantised pack holds them
};
constexpr Shape kTiny{"tiny", 384, 4, 6}, kBase{"base", 512, 6, 8}, kSmall{"small", 768, 12, 12};
constexpr Shape kTinyQ8{"tiny_q8_0", 384, 4, 6, true}, kBaseQ8{"base_q8_0", 512, 6, 8, true};
constexpr std::uint64_t kFrames = 1500, kVocab = 51865, kTextCtx = 448;

std::mt19937 g_rng(5);

std::vector<float> random_f32(std::uint64_t n, float scale) {
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = dist(g_rng);
    return v;
}
std::vector<std::uint16_t> random_f16(std::uint64_t n, float scale) {
    std::vector<std::uint16_t> out;
    out.reserve(n);
    for (float x : random_f32(n, scale)) out.push_back(ggml_runtime::float_to_half(x));
    return out;
}

MaterializedWhisperTensor tensor(std::string name, std::vector<std::uint64_t> dims, bool matrix) {
    std::uint64_t n = 1;
    for (auto d : dims) n *= d;
    MaterializedWhisperTensor t;
    t.name = std::move(name);
    t.source_dims = t.dims = dims;
    t.element_count = n;
    if (matrix) {
        t.values = random_f16(n, 0.02f);
        t.ggml_type = 1;
    } else {
        t.values = random_f32(n, 0.1f);
    }
    return t;
}

// A runtime holding random encoder layers and decoder payloads of one shape.
MaterializedWhisperRuntime random_runtime(const Shape& s) {
    MaterializedWhisperRuntime r;
    const std::uint64_t d = s.d, f = 4 * s.d;
    r.metadata.encoder_block_count = s.layers;
    r.metadata.decoder_block_count = s.layers;
    r.metadata.encoder_embedding_length = r.metadata.decoder_embedding_length = d;
    r.metadata.encoder_head_count = r.metadata.decoder_head_count = s.heads;
    r.metadata.encoder_context_length = kFrames;
    r.metadata.decoder_context_length = kTextCtx;
    r.metadata.vocab_size = kVocab;
    r.metadata.mels_count = 80;
    r.resolved_tensor_count = 1;
    for (std::uint64_t l = 0; l < s.layers; ++l) {
        MaterializedWhisperEncoderLayer layer;
        layer.layer = l;
        auto name = [&](const char* what) { return fmt::format("encoder.layers.{}.{}", l, what); };
        const struct {
            EncoderLayerSlot slot;
            const char* what;
            std::vector<std::uint64_t> dims;
            bool matrix;
        } slots[] = {{kEncSelfAttnNormWeight, "ln1.w", {d}, false}, {kEncSelfAttnNormBias, "ln1.b", {d}, false},
                     {kEncQueryWeight, "q.w", {d, d}, true},        {kEncQueryBias, "q.b", {d}, false},
                     {kEncKeyWeight, "k.w", {d, d}, true},          {kEncValueWeight, "v.w", {d, d}, true},
                     {kEncValueBias, "v.b", {d}, false},            {kEncOutWeight, "o.w", {d, d}, true},
                     {kEncOutBias, "o.b", {d}, false},              {kEncFinalNormWeight, "ln2.w", {d}, false},
                     {kEncFinalNormBias, "ln2.b", {d}, false},      {kEncFc1Weight, "fc1.w", {d, f}, true},
                     {kEncFc1Bias, "fc1.b", {f}, false},            {kEncFc2Weight, "fc2.w", {f, d}, true},
                     {kEncFc2Bias, "fc2.b", {d}, false}};
        for (const auto& sl : slots) layer.tensors[sl.slot] = tensor(name(sl.what), sl.dims, sl.matrix);
        WhisperEncoderLayerLayout described;
        const EncoderLayerSlot order[] = {kEncSelfAttnNormWeight, kEncSelfAttnNormBias, kEncQueryWeight, kEncKeyWeight,
                                          kEncValueWeight,        kEncOutWeight,        kEncFinalNormWeight, kEncFinalNormBias,
                                          kEncFc1Weight,          kEncFc2Weight};
        for (std::size_t i = 0; i < 10; ++i) {
            const auto& t = layer.tensors[order[i]];
            const bool linear = t.dims.size() == 2;
            described.tensors[i] = {t.name, t.dims, t.element_count,
                                    linear ? RuntimeLinearWeightLayout::InputOutput : RuntimeLinearWeightLayout::Unknown};
        }
        r.encoder_layout.layers.push_back(std::move(described));
        r.encoder.layers.push_back(std::move(layer));
    }
    r.encoder.layer_norm_weight = tensor("encoder.ln.w", {d}, false);
    r.encoder.layer_norm_bias = tensor("encoder.ln.b", {d}, false);
    r.encoder_layout.layer_norm_weight = {"encoder.ln.w", {d}, d, RuntimeLinearWeightLayout::Unknown};
    r.encoder_layout.layer_norm_bias = {"encoder.ln.b", {d}, d, RuntimeLinearWeightLayout::Unknown};

    WhisperDecoderTensorBinding& b = r.binding.decoder;
    b.n_text_layer = s.layers;
    b.n_text_state = d;
    b.n_text_head = s.heads;
    b.n_text_ctx = kTextCtx;
    b.n_vocab = kVocab;
    b.head_dim = d / s.heads;
    b.ffn_dim = f;
    auto f16 = [&](WhisperBoundTensor& t, std::string name, std::uint64_t n) {
        t.name = name;
        r.decoder.f16[name] = {std::make_shared<const std::vector<std::uint16_t>>(random_f16(n, 0.02f)), {}};
    };
    // A layer matrix of `inputs`-long rows: f16, or q8_0 for a quantised shape.
    auto matrix = [&](WhisperBoundTensor& t, std::string name, std::uint64_t n, std::uint64_t inputs) {
        if (!s.q8_0) return f16(t, std::move(name), n);
        t.name = name;
        const std::vector<float> values = random_f32(n, 0.02f);
        const auto rows = static_cast<std::int64_t>(n / inputs), row = static_cast<std::int64_t>(inputs);
        std::vector<unsigned char> bytes(ggml_row_size(GGML_TYPE_Q8_0, row) * static_cast<std::size_t>(rows));
        ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), bytes.data(), 0, rows, row, nullptr);
        r.decoder.quantized[name] = {GGML_TYPE_Q8_0, std::make_shared<const std::vector<unsigned char>>(std::move(bytes))};
    };
    auto f32 = [&](WhisperBoundTensor& t, std::string name, std::uint64_t n) {
        t.name = name;
        r.decoder.f32[name] = std::make_shared<const std::vector<float>>(random_f32(n, 0.1f));
    };
    f16(b.token_embedding, "decoder.embed", kVocab * d);
    b.output_projection.name = "decoder.embed";
    f32(b.positional_embedding, "decoder.pos", kTextCtx * d);
    f32(b.layer_norm_weight, "decoder.ln.w", d);
    f32(b.layer_norm_bias, "decoder.ln.b", d);
    for (std::uint64_t l = 0; l < s.layers; ++l) {
        WhisperDecoderLayerTensors t;
        auto n = [&](const char* what) { return fmt::format("decoder.layers.{}.{}", l, what); };
        f32(t.self_attn_layer_norm_weight, n("ln1.w"), d);
        f32(t.self_attn_layer_norm_bias, n("ln1.b"), d);
        matrix(t.self_attn_q_proj_weight, n("q.w"), d * d, d);
        f32(t.self_attn_q_proj_bias, n("q.b"), d);
        matrix(t.self_attn_k_proj_weight, n("k.w"), d * d, d);
        matrix(t.self_attn_v_proj_weight, n("v.w"), d * d, d);
        f32(t.self_attn_v_proj_bias, n("v.b"), d);
        matrix(t.self_attn_out_proj_weight, n("o.w"), d * d, d);
        f32(t.self_attn_out_proj_bias, n("o.b"), d);
        f32(t.encoder_attn_layer_norm_weight, n("ln2.w"), d);
        f32(t.encoder_attn_layer_norm_bias, n("ln2.b"), d);
        matrix(t.cross_attn_q_proj_weight, n("cq.w"), d * d, d);
        f32(t.cross_attn_q_proj_bias, n("cq.b"), d);
        matrix(t.cross_attn_k_proj_weight, n("ck.w"), d * d, d);
        matrix(t.cross_attn_v_proj_weight, n("cv.w"), d * d, d);
        f32(t.cross_attn_v_proj_bias, n("cv.b"), d);
        matrix(t.cross_attn_out_proj_weight, n("co.w"), d * d, d);
        f32(t.cross_attn_out_proj_bias, n("co.b"), d);
        f32(t.final_layer_norm_weight, n("ln3.w"), d);
        f32(t.final_layer_norm_bias, n("ln3.b"), d);
        matrix(t.fc1_weight, n("fc1.w"), d * f, d);
        f32(t.fc1_bias, n("fc1.b"), f);
        matrix(t.fc2_weight, n("fc2.w"), f * d, f);
        f32(t.fc2_bias, n("fc2.b"), d);
        b.layers.push_back(std::move(t));
    }
    return r;
}

const MaterializedWhisperRuntime& runtime_of(const Shape& s) {
    static std::map<std::string, MaterializedWhisperRuntime> cache;
    auto it = cache.find(s.name);
    if (it == cache.end()) it = cache.emplace(s.name, random_runtime(s)).first;
    return it->second;
}

ggml_runtime::GraphRunnerOptions cpu_options(std::uint64_t threads) {
    ggml_runtime::GraphRunnerOptions o = whisper_runner_options(ggml_runtime::GraphBackendKind::Cpu);
    o.cpu_threads = threads;
    return o;
}

std::map<std::string, double> g_encoder_seconds;  // "<shape>/<threads>" -> seconds per pass

void encoder(benchmark::State& state, const Shape* s) {
    const auto threads = static_cast<std::uint64_t>(state.range(0));
    const MaterializedWhisperRuntime& r = runtime_of(*s);
    auto plan = run_whisper_encoder_plan(WhisperTracer{}, r, kFrames, s->d);
    auto runner = ggml_runtime::init_graph_runner_backend(cpu_options(threads));
    if (!plan || !runner) return state.SkipWithError("encoder setup failed");
    auto resident = build_resident_encoder_weights(*runner, r.encoder, *plan);
    if (!resident) return state.SkipWithError(resident.error().to_string().c_str());
    const std::vector<float> input = random_f32(kFrames * s->d, 1.0f);
    const WhisperEncoderGraphRequest request{s->heads, r.encoder, *plan, input, ggml_runtime::GraphBackendKind::Cpu};
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto out = whisper_encoder_graph(request, *runner, &*resident);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!out) return state.SkipWithError(out.error().to_string().c_str());
    }
    const double per_pass = seconds / static_cast<double>(state.iterations());
    const double T = kFrames, d = static_cast<double>(s->d);
    const double flops = static_cast<double>(s->layers) * (24 * T * d * d + 4 * T * T * d);
    const double gflops = flops / per_pass / 1e9;
    state.counters["GFLOP/s"] = gflops;
    state.counters["fma_peak_share_1t"] = gflops / g_machine.fma_gflops_1;
    g_encoder_seconds[fmt::format("{}/{}", s->name, threads)] = per_pass;
    if (threads > 1) {
        if (auto one = g_encoder_seconds.find(fmt::format("{}/1", s->name)); one != g_encoder_seconds.end()) {
            state.counters["speedup_over_1t"] = one->second / per_pass;
            state.counters["machine_peak_ratio"] = g_machine.fma_gflops_all / g_machine.fma_gflops_1;
        }
    }
}

// The value at fraction q of the sorted values (0 for none).
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// Shares of a reusable step's time in the weight products, attention, the other nodes and outside the nodes, over
// steps of their own from `position` on (back to the prompt's end at the text context's end).
std::vector<std::pair<std::string, double>> step_parts(WhisperPersistentDecoder& decoder, std::uint64_t position,
                                                       std::uint64_t restart, std::uint64_t threads) {
    constexpr int kSteps = 32;
    ggml_cpu_op_times_enable(true);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSteps; ++i, ++position) {
        if (position + 1 >= kTextCtx) position = restart;
        if (!decoder.reusable_step(1000 + static_cast<std::uint32_t>(position), position)) break;
    }
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kSteps;
    std::vector<std::uint64_t> ns(GGML_OP_COUNT);
    ggml_cpu_op_times_read(ns.data());
    ggml_cpu_wait_stats waits{};
    ggml_cpu_wait_stats_read(&waits);
    ggml_cpu_op_times_enable(false);
    double nodes = 0;
    for (std::uint64_t t : ns) nodes += static_cast<double>(t) * 1e-9 / kSteps;
    const double products = static_cast<double>(ns[GGML_OP_MUL_MAT]) * 1e-9 / kSteps;
    const double attention = static_cast<double>(ns[GGML_OP_FLASH_ATTN_EXT]) * 1e-9 / kSteps;
    return {{"products_share", products / total},
            {"attention_share", attention / total},
            {"other_nodes_share", (nodes - products - attention) / total},
            {"outside_nodes_share", (total - nodes) / total},
            {"outside_nodes_us", (total - nodes) * 1e6},
            // Where the threads wait for each other: the points per token they all meet at, the waits
            // entered (summed over threads), those that outlasted the spin, and the threads' time in them
            // over the step's time on all its threads.
            {"runs_per_token", static_cast<double>(waits.runs) / kSteps},
            {"waits_per_token", static_cast<double>(waits.waits) / kSteps},
            {"waits_past_spin_per_token", static_cast<double>(waits.waits_past_spin) / kSteps},
            {"wait_share", static_cast<double>(waits.wait_ns) * 1e-9 / kSteps / (total * static_cast<double>(threads))}};
}

void decode(benchmark::State& state, const Shape* s, bool reusable) {
    const auto threads = static_cast<std::uint64_t>(state.range(0));
    const MaterializedWhisperRuntime& r = runtime_of(*s);
    auto decoder = WhisperPersistentDecoder::build(r.binding.decoder, DecoderMaterializationSeam(r.decoder), kFrames, cpu_options(threads));
    if (!decoder) return state.SkipWithError(decoder.error().to_string().c_str());
    if (auto ok = decoder->populate_cross_cache(random_f32(kFrames * s->d, 1.0f)); !ok) return state.SkipWithError(ok.error().to_string().c_str());
    const std::vector<std::uint32_t> prompt{50258, 50259, 50359, 50363};
    if (!decoder->step(prompt, 0)) return state.SkipWithError("prefill failed");
    // The read bandwidth on as many threads, measured before every step: both see the same load, and
    // the pass (four times the last-level cache) leaves none of the step's weights in the cache, so
    // the step reads them from memory as the pass does.
    static bench::ReadPass read;
    std::vector<double> steps, reads, over_floor;
    std::uint64_t position = prompt.size();
    for (auto _ : state) {
        state.PauseTiming();
        if (position + 1 >= kTextCtx) position = prompt.size();
        reads.push_back(read.seconds(static_cast<int>(threads)));
        state.ResumeTiming();
        const std::uint32_t token = 1000 + static_cast<std::uint32_t>(position);
        const auto start = std::chrono::steady_clock::now();
        auto logits = reusable ? decoder->reusable_step(token, position) : decoder->step(std::span(&token, 1), position);
        steps.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!logits) return state.SkipWithError(logits.error().to_string().c_str());
        // The step over the time the pass just before it would take for the step's bytes: the bus's load
        // changes between pairs (others share the machine), so each step is set against its own pass.
        const double floor = static_cast<double>(decoder->step_read_bytes(position)) / static_cast<double>(read.bytes()) * reads.back();
        over_floor.push_back(steps.back() / floor);
        ++position;
    }
    const double weight_bytes = static_cast<double>(decoder->step_weight_bytes());
    const double step = bench::median(steps);
    const double gbs = weight_bytes / step / 1e9;
    const double read_gbs = static_cast<double>(read.bytes()) / bench::median(reads) / 1e9;
    state.counters["weight_GB/s"] = gbs;
    state.counters["read_GB/s_beside"] = read_gbs;
    state.counters["bandwidth_share"] = gbs / read_gbs;
    state.counters["weight_MB_per_token"] = weight_bytes / 1e6;
    // Everything a step reads: the weights, the cross-attention store and the self-attention rows written so far
    // (at the steps' mean position).
    double mean_position = 0;
    for (std::uint64_t i = 0; i < steps.size(); ++i) mean_position += static_cast<double>(prompt.size() + i % (kTextCtx - 1 - prompt.size()));
    mean_position /= static_cast<double>(steps.size());
    const double step_bytes = static_cast<double>(decoder->step_read_bytes(static_cast<std::uint64_t>(mean_position)));
    state.counters["step_MB_per_token"] = step_bytes / 1e6;
    state.counters["step_read_share"] = step_bytes / step / 1e9 / read_gbs;
    // The pairs' spread: the median step over its pass's floor between the tenth and ninetieth percentiles,
    // and the read rate's.
    std::vector<double> read_rates;
    for (double r : reads) read_rates.push_back(static_cast<double>(read.bytes()) / r / 1e9);
    state.counters["pairs"] = static_cast<double>(steps.size());
    state.counters["step_ms"] = step * 1e3;
    state.counters["step_over_floor"] = quantile(over_floor, 0.5);
    state.counters["step_over_floor_p10"] = quantile(over_floor, 0.1);
    state.counters["step_over_floor_p90"] = quantile(over_floor, 0.9);
    state.counters["read_GB/s_p10"] = quantile(read_rates, 0.1);
    state.counters["read_GB/s_p90"] = quantile(read_rates, 0.9);
    // Where a step's time goes: the weight products, attention, every other node and what is outside the graph's
    // nodes (uploads, read-back, planning), from the calling thread's node times over steps of their own.
    const auto parts = step_parts(*decoder, position, prompt.size(), threads);
    for (const auto& [name, share] : parts) state.counters[name] = share;
    state.counters["cross_cache_MB"] = static_cast<double>(decoder->cross_cache_bytes()) / 1e6;
}

// 30 s of speech-like noise bursts: the decode length follows the model, not the clip.
audio::AudioBuffer noise_bursts_30s() {
    std::vector<float> samples(480000);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = ((i / 8000) % 2 ? noise(g_rng) : 0.0f);
    return {audio::AudioSamples::shared(std::move(samples)), 16000, 1};
}

// 30 s of noise bursts through the checkpoint's stages, one after the other.
void request_30s(benchmark::State& state) {
    const auto out = bench::scratch_path("whisper.vstr");
    if (!import_fixture_pack(out)) return state.SkipWithError("tiny-whisper fixture not found or import failed");
    auto stages = bench::DirectStages::open(out);
    std::filesystem::remove(out);
    if (!stages) return state.SkipWithError(stages.error().c_str());
    const audio::AudioBuffer audio = noise_bursts_30s();
    bench::StageSeconds t;
    for (auto _ : state) {
        auto run = stages->run(audio);
        if (!run) return state.SkipWithError(run.error().c_str());
        t.mel += run->mel;
        t.prelude += run->prelude;
        t.encoder += run->encoder;
        t.decode += run->decode;
        t.tokens = run->tokens;
    }
    state.counters["mel_share"] = t.mel / t.total();
    state.counters["prelude_share"] = t.prelude / t.total();
    state.counters["encoder_share"] = t.encoder / t.total();
    state.counters["decode_share"] = t.decode / t.total();
    state.counters["tokens"] = static_cast<double>(t.tokens);
}

// The same window as one request through the registry to the Whisper executor: prelude and
// encoder on an encoder owner, the decode on a decoder owner, each job building what it needs.
void executor_30s(benchmark::State& state) {
    const auto out = bench::scratch_path("whisper-executor.vstr");
    if (!import_fixture_pack(out)) return state.SkipWithError("tiny-whisper fixture not found or import failed");
    auto services = registry::build_native_execution_services();
    if (!services) return state.SkipWithError(services.error().to_string().c_str());
    ::setenv("VESTRAL_GGUF_C_PARSER_SANDBOX", "off", 1);  // this program is no parser probe
    auto source = ggml_runtime::open_runtime_source(out);
    if (!source) return state.SkipWithError("pack open failed");
    auto pack = registry::verify_pack_header(*source);
    std::filesystem::remove(out);
    if (!pack) return state.SkipWithError(pack.error().to_string().c_str());
    const audio::AudioBuffer audio = noise_bursts_30s();
    registry::TranscriptionOptions options;
    options.language = "en";
    std::size_t tokens = 0;
    for (auto _ : state) {
        auto result = registry::transcribe_verified_pack(*services, *pack, options, audio);
        if (!result) return state.SkipWithError(result.error().to_string().c_str());
        tokens = result->decode_detail ? result->decode_detail->token_ids.size() : 0;
    }
    state.counters["tokens"] = static_cast<double>(tokens);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], bench::kKernelRssChildFlag) == 0) return bench::kernel_rss_child(argv[2]);
    std::vector<char*> args = bench::take_smoke_flag(argc, argv, g_smoke);
    bench::take_threads_flag(args);
    ::setenv("VESTRAL_GGUF_C_PARSER_SANDBOX", "off", 0);  // this program is no parser probe: packs are read in place
    // Graph building admits host state through the memory broker of a services scope.
    vestral::execution::NativeExecutionServices services;
    auto scope = vestral::execution::capture_and_enter_request_scope(services);
    g_machine = bench::measure_machine(g_smoke);
    std::printf("machine: FMA peak %.1f GFLOP/s (1 thread), %.1f GFLOP/s (%d threads, ratio %.2f); read %.1f GB/s (1 thread), %.1f GB/s (all)\n",
                g_machine.fma_gflops_1, g_machine.fma_gflops_all, g_machine.threads,
                g_machine.fma_gflops_all / g_machine.fma_gflops_1, g_machine.read_gbs_1, g_machine.read_gbs_all);
    const Shape* shapes[] = {&kTiny, &kBase, &kSmall};
    for (const Shape* s : shapes) {
        if (g_smoke && s != &kTiny) continue;
        bench::over_threads(benchmark::RegisterBenchmark(fmt::format("encoder/{}", s->name).c_str(), encoder, s), {1, 4, 8})
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(g_smoke ? 1 : 3);
    }
    const Shape* decode_shapes[] = {&kTiny, &kBase, &kSmall, &kTinyQ8, &kBaseQ8};
    for (const Shape* s : decode_shapes) {
        if (g_smoke && s != &kBase) continue;
        for (bool reusable : {false, true}) {
            auto* case_ = benchmark::RegisterBenchmark(
                fmt::format("decode/{}/{}", s->name, reusable ? "reusable_graph" : "graph_per_step").c_str(), decode, s, reusable);
            // The smoke run steps on one thread only.
            bench::over_threads(case_, g_smoke ? std::vector<int>{1} : std::vector<int>{1, 4, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
        }
    }
    benchmark::RegisterBenchmark("request_30s", request_30s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(g_smoke ? 1 : 3);
    if (!g_smoke) benchmark::RegisterBenchmark("executor_30s", executor_30s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    bench::register_kernel_request_benchmarks(g_smoke);
    bench::register_live_session_benchmarks(g_smoke);
    bench::register_snapshot_parts_benchmarks(g_smoke);
    bench::register_serve_batch_benchmarks(g_smoke);
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
