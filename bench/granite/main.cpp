// vestral-bench-granite: Granite Speech on seeded random weights (matrices f16, as the importer stores them).
//   decode_step/reusable   one decoder step at the released language model's width (hidden 2048, 32/8 heads
//                          of 64, ffn 8192, two layers, vocabulary 100,353) with 300 cached positions, on 1
//                          and 8 threads, on the device path's one-token graph over the resident arena (built
//                          once, re-run): the bytes the best step reads (weights, head, cached keys and
//                          values) over its time as a share of the read bandwidth; step_read_share: the
//                          weights and the resident span the graph views over the median step, against a
//                          read pass on as many threads before each step
//   decode_step/host       the host-KV step, which uploads the whole cached history every step: the same
//                          shares, and the history upload's share of the bytes the step moves
//   encoder/threads:N      the conformer encoder at the released shape (H 1024, 8 heads of 128, context 200,
//                          kernel 15, ffn x4, two layers) over 1,500 stacked rows (30 s): its products'
//                          GFLOP/s as a share of the one-thread FMA peak; at 8 threads the speed-up over
//                          one thread; the Q-Former projector (window 15, 3 queries, two layers of 16 heads,
//                          ffn 4096, to width 2048) over the encoder's output, over the encoder's time
//   request_30s/threads:N  1 and 8 threads, one 30 s request on the host road: log-mel, encoder, projector,
//                          the prompt's prefill (300 audio rows and 20 text tokens) and 64 decode steps, each
//                          stage's share of their sum on the slices (two encoder and decoder layers, as
//                          above), and as released_<stage>_share at the released 16 encoder and 40 decoder
//                          layers
// Full run: vestral-bench-granite; --smoke runs hidden 64 slices over 20 positions and 2 s.
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ggml_runtime/runner_options.h"
#include "models/granite_speech/decoder/session_runner.h"
#include "models/granite_speech/encoder/encoder_graph.h"
#include "models/granite_speech/frontend.h"
#include "models/granite_speech/import/pack_contract.h"
#include "models/granite_speech/projector/qformer_graph.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "shared/model_bench_main.h"
#include "shared/random_pack.h"
#include "shared/smoke_flag.h"
#include "shared/step_beside_read.h"

namespace {

using namespace vestral;
using namespace vestral::models::granite_speech;
using bench::fail;

bench::Machine g_machine;
bool g_smoke = false;
bench::RandomValues random_f32(74);
constexpr const char* kEmbedding = "language_model.model.embed_tokens.weight";

GraniteDecoderConfig config() {
    // The audio placeholder's id is the vocabulary's last.
    if (g_smoke) return {64, 2, 4, 2, 16, 128, 100353, 1e-5f, 10000.0f, 0.0625f, 12.0f, 0.22f, 8.0f};
    return {2048, 2, 32, 8, 64, 8192, 100353, 1e-5f, 10000.0f, 0.015625f, 12.0f, 0.22f, 8.0f};
}
std::uint64_t cached() { return g_smoke ? 20 : 300; }

std::filesystem::path write_pack() {
    const GraniteDecoderConfig c = config();
    const std::uint64_t d = c.hidden_size, qd = c.num_attention_heads * c.head_dim, kvd = c.num_key_value_heads * c.head_dim, f = c.intermediate_size;
    const float w = 1.0f / std::sqrt(float(d));
    std::vector<bench::RandomPackTensor> tensors;
    for (std::uint64_t l = 0; l < c.num_hidden_layers; ++l) {
        const std::string p = "language_model.model.layers." + std::to_string(l) + ".";
        tensors.push_back({p + "input_layernorm.weight", {d}, false, 0.1f, 1.0f});
        tensors.push_back({p + "self_attn.q_proj.weight", {d, qd}, true, w});
        tensors.push_back({p + "self_attn.k_proj.weight", {d, kvd}, true, w});
        tensors.push_back({p + "self_attn.v_proj.weight", {d, kvd}, true, w});
        tensors.push_back({p + "self_attn.o_proj.weight", {qd, d}, true, 1.0f / std::sqrt(float(qd))});
        tensors.push_back({p + "post_attention_layernorm.weight", {d}, false, 0.1f, 1.0f});
        tensors.push_back({p + "mlp.gate_proj.weight", {d, f}, true, w});
        tensors.push_back({p + "mlp.up_proj.weight", {d, f}, true, w});
        tensors.push_back({p + "mlp.down_proj.weight", {f, d}, true, 1.0f / std::sqrt(float(f))});
    }
    tensors.push_back({"language_model.model.norm.weight", {d}, false, 0.1f, 1.0f});
    tensors.push_back({kEmbedding, {d, c.vocab_size}, true, 0.1f});
    tensors.push_back({"language_model.lm_head.weight", {d, c.vocab_size}, true, w});
    return bench::write_random_pack("granite", tensors, random_f32);
}

struct Pack {
    std::filesystem::path path;
    ggml_runtime::RuntimeSource source;
    ggml_runtime::GgufTensorReader reader;
    decoding::MappedTokenEmbedding host_embedding;
};
std::optional<Pack> g_pack;

const Pack& pack() {
    if (!g_pack) {
        auto path = write_pack();
        auto source = ggml_runtime::open_runtime_source(path);
        if (!source) fail(source.error().message);
        auto reader = ggml_runtime::open_gguf_tensor_reader(*source);
        if (!reader) fail(reader.error().to_string());
        auto embedding = decoding::map_token_embedding(*reader, kEmbedding, config().hidden_size, config().vocab_size);
        if (!embedding) fail(embedding.error().to_string());
        g_pack.emplace(Pack{path, std::move(*source), std::move(*reader), std::move(*embedding)});
    }
    return *g_pack;
}

// The f16 weights one step reads (every layer matrix, the head, one embedding row) and the cached keys
// and values it attends over, f32.
double layer_weight_bytes() {
    const GraniteDecoderConfig c = config();
    const double d = double(c.hidden_size), qd = double(c.num_attention_heads * c.head_dim), kvd = double(c.num_key_value_heads * c.head_dim);
    return 2 * double(c.num_hidden_layers) * (2 * d * qd + 2 * d * kvd + 3 * d * double(c.intermediate_size));
}
double head_bytes() { return 2 * double(config().hidden_size) * double(config().vocab_size); }
double weight_bytes() { return layer_weight_bytes() + head_bytes() + 2 * double(config().hidden_size); }
double history_bytes(std::uint64_t positions) {
    const GraniteDecoderConfig c = config();
    return 2.0 * double(c.num_hidden_layers) * double(positions) * double(c.num_key_value_heads * c.head_dim) * 4;
}
double history_bytes() { return history_bytes(cached()); }

// A prompt of `cached()` text tokens, prefilled, two steps (the first builds the reusable graph); then
// the next step rewritten in place (the session's position set back), one a run, with a read pass on
// as many threads before each.
void decode_step(benchmark::State& state) {
    const bool reusable = state.range(0) == 1;
    const int threads = static_cast<int>(state.range(1));
    const ggml_runtime::JobCpuThreadsGuard guard(static_cast<std::uint64_t>(threads));
    const GraniteDecoderConfig c = config();
    auto session = init_granite_session_runner(c, pack().source, reusable ? std::optional(GraniteEmbeddingDescriptor{kEmbedding, c.hidden_size, c.vocab_size}) : std::nullopt,
                                               ggml_runtime::GraphBackendKind::Cpu, false, reusable);
    if (!session) fail(session.error().to_string());
    std::vector<std::int32_t> prompt(cached());
    for (std::uint64_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::int32_t>(7 + i % 500);
    const std::vector<std::uint32_t> ids(prompt.begin(), prompt.end());
    const std::uint64_t span = prompt.size() + 255;
    GraniteAudioDecoderStep step(**session, pack().host_embedding, prompt, {}, span, span);
    std::vector<std::uint32_t> generated;
    auto run_step = [&](std::size_t i) {
        auto o = step.step(ids, generated, i);
        if (!o) fail(o.error());
        benchmark::DoNotOptimize(o->logits.data());
    };
    for (std::size_t i = 0; i < 3; ++i) {
        run_step(i);
        generated.push_back(11 + static_cast<std::uint32_t>(i));
    }
    const std::uint64_t position = (*session)->position;
    double best = 1e30;
    const bench::StepBesideRead t = bench::time_step_beside_read(state, threads, [&] {
        (*session)->position = position;
        best = std::min(best, bench::seconds_of([&] { run_step(3); }));
    });
    // The reusable graph attends over the resident span under its mask; the host step over the history it uploads.
    bench::report_step_read_share(state, weight_bytes() + history_bytes(reusable ? span : position), t);
    reset_granite_decode_session(**session);
    // The figures from before, on the best step: step_us is that step's time.
    const double moved = weight_bytes() + history_bytes();
    state.counters["step_us"] = best * 1e6;
    state.counters["bandwidth_share"] = moved / best / 1e9 / g_machine.read_gbs_all;
    if (!reusable) state.counters["upload_share"] = history_bytes() / moved;
}

// The audio side at the released shape (two encoder layers), feeding the decoder of config().
GraniteSpeechContractGeometry audio_geometry() {
    const GraniteDecoderConfig c = config();
    GraniteSpeechContractGeometry g;
    if (g_smoke) {
        g.encoder = {160, 64, 2, 2, 32, 4, 5, 2, 20, 40, 32};
        g.projector = {64, c.hidden_size, 15, 5, 1, 2, 128};
    } else {
        g.encoder = {160, 1024, 2, 8, 128, 4, 15, 2, 200, 512, 256};
        g.projector = {1024, c.hidden_size, 15, 5, 2, 16, 4096};
    }
    g.decoder = {c.hidden_size, c.num_hidden_layers, c.num_attention_heads, c.num_key_value_heads, c.head_dim, c.intermediate_size, c.vocab_size,
                 c.rms_norm_eps, c.rope_theta, c.attention_multiplier, c.embedding_multiplier, c.residual_multiplier, c.logits_scaling};
    return g;
}
std::uint64_t audio_seconds() { return g_smoke ? 2 : 30; }
std::uint64_t stacked_rows() { return audio_seconds() * 50; }

// Every tensor the pack contract asks for, at its shape: vectors f32, the rest f16; norm scales and
// variances near 1, matrices scaled by their input width.
std::filesystem::path write_speech_pack() {
    auto obligations = granite_speech_tensor_obligations(audio_geometry());
    if (!obligations) fail(fmt_granite_pack_error(obligations.error()));
    std::vector<bench::RandomPackTensor> tensors;
    for (const registry::TensorShapeContract& o : *obligations) {
        std::vector<std::uint64_t> dims;
        if (const auto* exact = std::get_if<registry::ExactDims>(&o.rule)) dims = exact->dims;
        else if (const auto* vector = std::get_if<registry::VectorLen>(&o.rule)) dims = {vector->n};
        else fail("granite bench: no shape for " + o.tensor);
        const bool near_one = dims.size() == 1 && (o.tensor.find("norm.weight") != std::string::npos || o.tensor.find("LayerNorm.weight") != std::string::npos ||
                                                   o.tensor.find("running_var") != std::string::npos || o.tensor.find("batch_norm.weight") != std::string::npos);
        const float scale = dims.size() == 1 ? 0.1f : 1.0f / std::sqrt(float(dims.front()));
        tensors.push_back({o.tensor, dims, dims.size() > 1, scale, near_one ? 1.0f : 0.0f});
    }
    return bench::write_random_pack("granite-speech", tensors, random_f32);
}
bench::LazyRandomPack g_speech_pack(write_speech_pack);

struct AudioSide {
    std::unique_ptr<GraniteSpeechEncoderRuntime> encoder;
    std::unique_ptr<GraniteSpeechProjectorRuntime> projector;
};
// The runners' thread count is taken when they are built.
AudioSide audio_side(std::uint64_t threads) {
    const ggml_runtime::JobCpuThreadsGuard guard(threads);
    const GraniteSpeechContractGeometry g = audio_geometry();
    auto encoder = build_granite_speech_encoder_runtime(g_speech_pack.source(), g.encoder, ggml_runtime::GraphBackendKind::Cpu);
    if (!encoder) fail(encoder.error().to_string());
    auto projector = build_granite_projector_runtime(g_speech_pack.source(), g.projector, ggml_runtime::GraphBackendKind::Cpu);
    if (!projector) fail(projector.error().to_string());
    return {std::move(*encoder), std::move(*projector)};
}

GraniteSpeechEncoderOutput encode(AudioSide& side, std::span<const float> features, std::uint64_t rows) {
    auto out = run_granite_speech_encoder(*side.encoder, audio_geometry().encoder, features, rows, false);
    if (!out) fail(out.error().to_string());
    return std::move(*out);
}
GraniteSpeechProjectorOutput project(AudioSide& side, const GraniteSpeechEncoderOutput& encoded) {
    auto out = run_granite_projector(*side.projector, audio_geometry().projector, encoded.encoder_out, encoded.frames);
    if (!out) fail(out.error().to_string());
    return std::move(*out);
}

// Each layer's products (two half-step FFNs, attention projections, the block-local scores, values
// and Shaw positions over padded blocks, the convolution module); and the input projection with the
// CTC head and its projection back.
double encoder_layer_flops() {
    const GraniteSpeechEncoderMetadata e = audio_geometry().encoder;
    const double t = double(stacked_rows()), h = double(e.hidden_dim), a = double(e.num_heads * e.dim_head), f = h * double(e.feedforward_mult);
    const double conv = h * double(e.conv_expansion_factor), ctx = double(e.context_size);
    const double padded = std::ceil(t / ctx) * ctx;
    return 2 * (4 * t * h * f) + 2 * t * h * 4 * a + 6 * padded * ctx * a + 2 * t * h * 2 * conv + 2 * t * conv * h + 2 * t * conv * double(e.conv_kernel_size);
}
double encoder_rest_flops() {
    const GraniteSpeechEncoderMetadata e = audio_geometry().encoder;
    const double t = double(stacked_rows()), h = double(e.hidden_dim);
    return 2 * t * double(e.input_dim) * h + 4 * t * h * double(e.output_dim);
}
double encoder_flops() { return double(audio_geometry().encoder.num_layers) * encoder_layer_flops() + encoder_rest_flops(); }

double g_encoder_1t = 0;  // seconds, from the one-thread run

void encoder_bench(benchmark::State& state) {
    const auto threads = static_cast<std::uint64_t>(state.range(0));
    AudioSide side = audio_side(threads);
    const std::vector<float> features = random_f32(stacked_rows() * audio_geometry().encoder.input_dim, 1.0f);
    GraniteSpeechEncoderOutput encoded;
    const double best = bench::best_of(state, [&] { encoded = encode(side, features, stacked_rows()); });
    double projector = 1e30;
    for (int i = 0; i < 3; ++i) projector = std::min(projector, bench::seconds_of([&] { benchmark::DoNotOptimize(project(side, encoded).values.data()); }));
    const double gflops = encoder_flops() / best / 1e9;
    state.counters["gflops"] = gflops;
    if (threads == 1) {
        g_encoder_1t = best;
        state.counters["fma_peak_share_1t"] = gflops / g_machine.fma_gflops_1;
    } else if (g_encoder_1t > 0) {
        state.counters["speedup_over_1t"] = g_encoder_1t / best;
    }
    state.counters["projector_over_encoder"] = projector / best;
}

// The released model's 16 encoder and 40 language-model layers, which the slices (two of each) stand for.
constexpr double kReleasedEncoderLayers = 16, kReleasedDecoderLayers = 40;

void request_bench(benchmark::State& state) {
    const auto threads = static_cast<std::uint64_t>(state.range(0));
    constexpr std::size_t kTextTokens = 20;
    const std::size_t decode_steps = g_smoke ? 8 : 64;
    AudioSide side = audio_side(threads);
    const ggml_runtime::JobCpuThreadsGuard guard(threads);
    const GraniteDecoderConfig c = config();
    auto session = init_granite_session_runner(c, g_speech_pack.source(), std::nullopt, ggml_runtime::GraphBackendKind::Cpu, false, false);
    if (!session) fail(session.error().to_string());
    auto reader = ggml_runtime::open_gguf_tensor_reader(g_speech_pack.source());
    if (!reader) fail(reader.error().to_string());
    auto embedding = decoding::map_token_embedding(*reader, kEmbedding, c.hidden_size, c.vocab_size);
    if (!embedding) fail(embedding.error().to_string());
    const GraniteMelFrontend frontend = granite_mel_config();
    const std::vector<float> audio = random_f32(audio_seconds() * 16000, 0.3f);
    std::uint64_t prompt_rows = 0, last_position = 0;
    auto once = [&] {
        GraniteFeatures features;
        const double t_frontend = bench::seconds_of([&] {
            auto made = granite_logmel(frontend, audio);
            if (!made) fail("granite bench: log-mel failed");
            features = std::move(*made);
        });
        GraniteSpeechEncoderOutput encoded;
        const double t_encoder = bench::seconds_of([&] { encoded = encode(side, features.values, features.rows); });
        GraniteSpeechProjectorOutput rows;
        const double t_projector = bench::seconds_of([&] { rows = project(side, encoded); });
        std::vector<std::int32_t> prompt(rows.rows, GRANITE_AUDIO_TOKEN_ID);
        for (std::size_t i = 0; i < kTextTokens; ++i) prompt.push_back(static_cast<std::int32_t>(7 + i));
        const std::vector<std::uint32_t> ids(prompt.begin(), prompt.end());
        const std::uint64_t span = prompt.size() + 255;
        GraniteAudioDecoderStep step(**session, embedding.value(), prompt, std::move(rows.values), span, span);
        std::vector<std::uint32_t> generated;
        auto run_step = [&](std::size_t i) {
            auto out = step.step(ids, generated, i);
            if (!out) fail(out.error());
            generated.push_back(11 + static_cast<std::uint32_t>(i));
        };
        const double t_prefill = bench::seconds_of([&] { run_step(0); });
        const double t_decode = bench::seconds_of([&] {
            for (std::size_t i = 1; i < decode_steps; ++i) run_step(i);
        });
        prompt_rows = prompt.size();
        last_position = (*session)->position;
        reset_granite_decode_session(**session);
        return std::vector<double>{t_frontend, t_encoder, t_projector, t_prefill, t_decode};
    };
    const std::vector<double> t = bench::best_stage_seconds(state, once);
    bench::report_stage_shares(state, {{"frontend", t[0]}, {"encoder", t[1]}, {"projector", t[2]}, {"prefill", t[3]}, {"decode", t[4]}});
    state.counters["stages_rtf"] = (t[0] + t[1] + t[2] + t[3] + t[4]) / double(audio_seconds());
    // The released depth: the encoder split by its products, the prefill by its products (every prompt
    // row through the layers, the head on the last), a step by the bytes it reads (the history at the
    // steps' middle position).
    const double encoder_scale = kReleasedEncoderLayers / double(audio_geometry().encoder.num_layers);
    const double decoder_scale = kReleasedDecoderLayers / double(c.num_hidden_layers);
    const double step_layers = layer_weight_bytes() + history_bytes((prompt_rows + last_position) / 2);
    bench::report_stage_shares(
        state, {{"released_frontend", t[0]},
                {"released_encoder", bench::released_by_parts(t[1], double(audio_geometry().encoder.num_layers) * encoder_layer_flops(), encoder_rest_flops(), encoder_scale)},
                {"released_projector", t[2]},
                {"released_prefill", bench::released_by_parts(t[3], layer_weight_bytes() * double(prompt_rows), head_bytes(), decoder_scale)},
                {"released_decode", bench::released_by_parts(t[4], step_layers, head_bytes(), decoder_scale)}});
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = bench::take_smoke_flag(argc, argv, g_smoke);
    bench::ModelBenchMachine measured;
    bench::run_model_bench(std::move(args), g_smoke, measured, [&] {
        g_machine = measured.machine;
        for (int reusable : {0, 1}) {
            auto* step = benchmark::RegisterBenchmark(reusable ? "decode_step/reusable" : "decode_step/host", decode_step);
            for (int threads : bench::thread_counts({1, 8})) step->Args({reusable, threads});
            step->ArgNames({"", "threads"})->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(g_smoke ? 2 : 100);
        }
        for (int threads : bench::thread_counts({1, 8})) {
            benchmark::RegisterBenchmark("encoder", encoder_bench)->Arg(threads)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(g_smoke ? 1 : 2);
        }
        bench::over_threads(benchmark::RegisterBenchmark("request_30s", request_bench), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(g_smoke ? 1 : 2);
    });
    std::error_code ignored;
    if (g_pack) std::filesystem::remove(g_pack->path, ignored);
    return 0;
}
