// vestral-bench-moss: MOSS transcribe-diarize on seeded random weights (f16 matrices and kernels):
// an encoder of width 1024, 16 heads, ffn 4096 and 2 layers over 128 mels, merged by 4 into a
// language model of width 1024 (16/8 heads x 64, ffn 3072, 2 layers, vocab 32,768, tied head).
//   encoder/threads:1   one 30 s window (3,000 mel frames to 1,500): its products' GFLOP/s as a
//                       share of the one-thread FMA peak, and the host adaptor over the window's
//                       1,500 frames as a share of the encoder's time
//   adaptor/threads:N   the host adaptor alone over a window's 1,500 random frames on 1 and 8
//                       threads (the runner's count): its time and GFLOP/s
//   request_60s         8 threads (the most --threads lists): the log-mel of two windows, the encoder and adaptor over them,
//                       the prefill of the 750 audio rows and 30 text rows, and 200 greedy steps
//                       with the logits head; each stage's share of their sum (the language
//                       model is a 2-layer slice, so its stages stand below a full model's)
//   request_30s/threads:N  one 30 s window on 1 and 8 threads: the log-mel, the encoder, the adaptor,
//                       the prefill of its 375 audio rows and 30 text rows and 100 greedy steps with
//                       the logits head, each stage's share of their sum; the slice's stages are
//                       not scaled, the released model's depth being fixed nowhere in the project
//   decode_step/threads:N  one step after that prompt, a read pass on as many threads before each:
//                       the bytes it reads (the layer matrices, the tied head and the host KV cache)
//                       over its median time as a share of the pass's rate (step_read_share)
// Full run: vestral-bench-moss; --smoke runs a width 64, 1-layer slice with 8 steps.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio_frontend/whisper_log_mel.h"
#include "decoding/token_embedding_matrix.h"
#include "ggml_runtime/job_cancel.h"
#include "ggml_runtime/runner_options.h"
#include "models/moss_td/decoder/llm_decoder.h"
#include "models/moss_td/encoder/audio_encoder.h"
#include "models/moss_td/encoder/audio_rows.h"
#include "models/moss_td/runtime/runner_options.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "shared/model_bench_main.h"
#include "shared/random_pack.h"
#include "shared/smoke_flag.h"
#include "../qwen/greedy_step_read.h"

namespace {

using namespace vestral;
using namespace vestral::models::moss_td;
using bench::fail;

bench::Machine g_machine;
bool g_smoke = false;
bench::RandomValues random_f32(77);

constexpr std::uint64_t kRequestSeconds = 60, kTextRows = 30, kDecodeStepRuns = 10;

MossTdPackMetadata metadata() {
    MossTdPackMetadata m;
    const std::uint64_t d = g_smoke ? 64 : 1024;
    m.encoder = {g_smoke ? 1u : 2u, d, g_smoke ? 4u : 16u, 4 * d, 128, 1500};
    m.adaptor = {4, 4 * d};
    m.llm.n_layers = g_smoke ? 1 : 2;
    m.llm.d_model = d;
    m.llm.n_heads = g_smoke ? 4 : 16;
    m.llm.n_kv_heads = m.llm.n_heads / 2;
    m.llm.head_dim = d / m.llm.n_heads;
    m.llm.ffn_dim = 3 * d;
    m.llm.vocab_size = g_smoke ? 512 : 32768;
    m.llm.max_positions = 8192;
    return m;
}

std::uint64_t decode_steps() { return g_smoke ? 8 : 200; }

// Every tensor the encoder, the adaptor and the language model read.
std::filesystem::path write_pack() {
    const MossTdPackMetadata m = metadata();
    const std::uint64_t d = m.encoder.d_model, f = m.encoder.ffn_dim, D = m.llm.d_model;
    const float w = 1.0f / std::sqrt(float(d));
    std::vector<bench::RandomPackTensor> tensors = {{"moss.enc.conv1.weight", {3, m.encoder.n_mels, d}, true, 0.05f},
                                                    {"moss.enc.conv2.weight", {3, d, d}, true, w},
                                                    {"moss.enc.pos_embd.weight", {d, m.encoder.max_source_positions}, true, 0.1f}};
    for (const char* n : {"moss.enc.conv1.bias", "moss.enc.conv2.bias", "moss.enc.out_norm.bias"}) tensors.push_back({n, {d}});
    tensors.push_back({"moss.enc.out_norm.weight", {d}, false, 0.1f, 1.0f});
    for (std::uint64_t i = 0; i < m.encoder.n_layers; ++i) {
        const std::vector<std::string> n = moss_td_encoder_layer_tensor_names(i);
        for (std::size_t at : {0, 9}) tensors.push_back({n[at], {d}, false, 0.1f, 1.0f});
        for (std::size_t at : {1, 3, 6, 8, 10, 14}) tensors.push_back({n[at], {d}});
        for (std::size_t at : {2, 4, 5, 7}) tensors.push_back({n[at], {d, d}, true, w});
        tensors.push_back({n[11], {d, f}, true, w});
        tensors.push_back({n[12], {f}});
        tensors.push_back({n[13], {f, d}, true, 1.0f / std::sqrt(float(f))});
    }
    tensors.push_back({"moss.adaptor.linear1.weight", {m.adaptor.input_dim, D}, true, 1.0f / std::sqrt(float(m.adaptor.input_dim))});
    tensors.push_back({"moss.adaptor.linear2.weight", {D, D}, true, 1.0f / std::sqrt(float(D))});
    for (const char* n : {"moss.adaptor.linear1.bias", "moss.adaptor.linear2.bias", "moss.adaptor.norm.bias"}) tensors.push_back({n, {D}});
    tensors.push_back({"moss.adaptor.norm.weight", {D}, false, 0.1f, 1.0f});
    const MossTdLlmMetadata& l = m.llm;
    const std::uint64_t q = l.n_heads * l.head_dim, kv = l.n_kv_heads * l.head_dim;
    const float lw = 1.0f / std::sqrt(float(D));
    for (std::uint64_t i = 0; i < l.n_layers; ++i) {
        const models::qwen_decoder::QwenLayerNameSet n = moss_td_decoder_layer_names(i);
        for (const std::string* v : {&n.attn_norm_name, &n.ffn_norm_name}) tensors.push_back({*v, {D}, false, 0.1f, 1.0f});
        for (const std::string* v : {&*n.q_norm_name, &*n.k_norm_name}) tensors.push_back({*v, {l.head_dim}, false, 0.1f, 1.0f});
        tensors.push_back({n.q_name, {D, q}, true, lw});
        tensors.push_back({n.k_name, {D, kv}, true, lw});
        tensors.push_back({n.v_name, {D, kv}, true, lw});
        tensors.push_back({n.o_name, {q, D}, true, lw});
        tensors.push_back({n.gate_name, {D, l.ffn_dim}, true, lw});
        tensors.push_back({n.up_name, {D, l.ffn_dim}, true, lw});
        tensors.push_back({n.down_name, {l.ffn_dim, D}, true, 1.0f / std::sqrt(float(l.ffn_dim))});
    }
    tensors.push_back({std::string(kMossTdDecoderTail.output_norm), {D}, false, 0.1f, 1.0f});
    tensors.push_back({std::string(kMossTdDecoderTail.token_embd), {D, l.vocab_size}, true, 1.0f});
    return bench::write_random_pack("moss", tensors, random_f32);
}

bench::LazyRandomPack g_pack(write_pack);

const ggml_runtime::RuntimeSource& source() { return g_pack.source(); }

// The runner's thread count is taken when it is built.
std::unique_ptr<MossTdEncoderRuntime> encoder(std::uint64_t threads) {
    const ggml_runtime::JobCpuThreadsGuard guard(threads);
    auto rt = build_moss_td_encoder_runtime(metadata(), source(), moss_td_encoder_runner_options(ggml_runtime::GraphBackendKind::Cpu, {}));
    if (!rt) fail(rt.error().to_string());
    return std::move(*rt);
}

// The convolutions' and the layers' products over one window.
double encoder_flops() {
    const MossTdEncoderMetadata e = metadata().encoder;
    const double d = double(e.d_model), f = double(e.ffn_dim), t1 = double(kMossTdMelFrames), t2 = t1 / 2;
    const double layers = double(e.n_layers) * (2 * t2 * (4 * d * d + 2 * d * f) + 4 * t2 * t2 * d);
    return 2 * t1 * 3 * double(e.n_mels) * d + 2 * t2 * 3 * d * d + layers;
}

void encoder_bench(benchmark::State& state) {
    auto rt = encoder(static_cast<std::uint64_t>(state.range(0)));
    const std::vector<float> mel = random_f32(metadata().encoder.n_mels * kMossTdMelFrames, 1.0f);
    std::vector<float> frames;
    const double best = bench::best_of(state, [&] {
        auto out = run_moss_td_encoder_window(*rt, mel, metadata().encoder.max_source_positions);
        if (!out) fail(out.error().to_string());
        frames = std::move(*out);
    });
    double adaptor = 1e30;
    for (int i = 0; i < 3; ++i) adaptor = std::min(adaptor, bench::seconds_of([&] { benchmark::DoNotOptimize(run_moss_td_adaptor(rt->adaptor, frames)); }));
    const double gflops = encoder_flops() / best / 1e9;
    state.counters["gflops"] = gflops;
    state.counters["fma_peak_share_1t"] = gflops / g_machine.fma_gflops_1;
    state.counters["adaptor_over_encoder"] = adaptor / best;
}

// The host adaptor's two products over one window's frames, the fastest of the iterations.
void adaptor_bench(benchmark::State& state) {
    auto rt = encoder(static_cast<std::uint64_t>(state.range(0)));
    const MossTdAdaptorWeights& a = rt->adaptor;
    const std::uint64_t frames = metadata().encoder.max_source_positions, rows = frames / a.merge_size;
    const std::vector<float> values = random_f32(frames * a.frame_width, 1.0f);
    const double best = bench::best_of(state, [&] {
        auto out = run_moss_td_adaptor(a, values);
        if (!out) fail(out.error().to_string());
        benchmark::DoNotOptimize(out->data());
    });
    state.counters["adaptor_ms"] = best * 1e3;
    state.counters["gflops"] = 2.0 * double(rows) * double(a.width) * double(a.input_dim + a.width) / best / 1e9;
}

// The language model of `threads` and the token table its prompt and steps embed from.
struct Language {
    models::qwen_decoder::QwenDecoderRuntime decoder;
    decoding::MappedTokenEmbedding embedding;
};

Language language(std::uint64_t threads) {
    const MossTdLlmMetadata llm = metadata().llm;
    ggml_runtime::GraphRunnerOptions options = moss_td_decoder_runner_options(ggml_runtime::GraphBackendKind::Cpu, {});
    options.cpu_threads = threads;
    auto decoder = load_moss_td_decoder(source(), llm, options);
    if (!decoder) fail(decoder.error());
    auto reader = ggml_runtime::open_gguf_tensor_reader(source());
    if (!reader) fail(reader.error().to_string());
    auto embedding = decoding::load_token_embedding_matrix(*reader, kMossTdDecoderTail.token_embd, llm.d_model, llm.vocab_size);
    if (!embedding) fail(embedding.error().to_string());
    return {std::move(*decoder), std::move(*embedding)};
}

// The family's step decoder over the prompt rows (the audio rows, then the text rows) on a host
// cache with room for `steps` more.
struct RequestDecoder {
    std::unique_ptr<MossTdStepDecoder> decoder;
    std::vector<std::uint32_t> prompt;
};

RequestDecoder request_decoder(Language& lm, std::vector<float> rows, std::uint64_t steps) {
    const MossTdLlmMetadata llm = metadata().llm;
    const std::vector<float> text_rows = decoding::gather_mapped_token_embeddings(lm.embedding, std::vector<std::uint32_t>(kTextRows, 7)).value();
    rows.insert(rows.end(), text_rows.begin(), text_rows.end());
    std::vector<std::uint32_t> prompt(rows.size() / llm.d_model, 7);
    auto cache = models::qwen_decoder::build_qwen_host_kv_cache(llm.n_layers, prompt.size() + steps, llm.n_kv_heads, llm.head_dim,
                                                                lm.decoder.host_kv_element_type, false);
    if (!cache) fail(cache.error());
    return {std::make_unique<MossTdStepDecoder>(lm.decoder, lm.embedding, std::move(*cache), std::move(rows), llm.rope_theta, ggml_runtime::new_job_cancel_token()),
            std::move(prompt)};
}

struct RequestTimes {
    double mel = 0, encoder = 0, adaptor = 0, prefill = 0, decode = 0;
};

// One request over `audio`, window by window through the log-mel, the encoder and the adaptor, then
// the prefill and `steps` - 1 greedy steps, each stage timed on its own.
RequestTimes run_request(MossTdEncoderRuntime& audio_side, Language& lm, std::span<const float> audio, std::uint64_t steps) {
    const MossTdPackMetadata m = metadata();
    RequestTimes t;
    std::vector<std::vector<float>> mels;
    t.mel = bench::seconds_of([&] {
        for (std::uint64_t at = 0; at < audio.size(); at += kMossTdWindowSamples) {
            const auto window = audio.subspan(at, std::min<std::uint64_t>(kMossTdWindowSamples, audio.size() - at));
            auto made = audio_frontend::whisper_logmel_features(window, m.encoder.n_mels, kMossTdMelFrames);
            if (!made) fail(made.error().to_string());
            mels.emplace_back(made->data.begin(), made->data.end());
        }
    });
    std::vector<float> rows;
    for (const std::vector<float>& window : mels) {
        std::vector<float> frames;
        t.encoder += bench::seconds_of([&] {
            // Both windows are whole 30 s: every frame is kept.
            auto out = run_moss_td_encoder_window(audio_side, window, m.encoder.max_source_positions);
            if (!out) fail(out.error().to_string());
            frames = std::move(*out);
        });
        t.adaptor += bench::seconds_of([&] {
            auto merged = run_moss_td_adaptor(audio_side.adaptor, frames);
            if (!merged) fail(merged.error().to_string());
            rows.insert(rows.end(), merged->begin(), merged->end());
        });
    }
    const RequestDecoder request = request_decoder(lm, std::move(rows), steps);
    bench::GreedySteps greedy(*request.decoder, request.prompt);
    t.prefill = bench::seconds_of([&] { greedy.step(); });
    t.decode = bench::seconds_of([&] {
        for (std::uint64_t i = 1; i < steps; ++i) greedy.step();
    });
    return t;
}

void request_bench(benchmark::State& state) {
    const auto threads = static_cast<std::uint64_t>(bench::widest_thread_count({1, 8}));
    auto audio_side = encoder(threads);
    Language lm = language(threads);
    const std::vector<float> audio = random_f32(kRequestSeconds * 16000, 0.3f);
    bench::StageShares shares({"mel", "encoder", "prefill", "decode"});
    auto once = [&](bool timed) {
        const RequestTimes t = run_request(*audio_side, lm, audio, decode_steps());
        if (timed) shares.keep({t.mel, t.encoder + t.adaptor, t.prefill, t.decode});
    };
    once(false);
    for (auto _ : state) once(true);
    shares.report(state, double(kRequestSeconds));
}

// One 30 s window, 100 greedy steps (about 150 words a minute), the fastest of each stage over the
// runs after a warm one.
void request_30s_bench(benchmark::State& state) {
    const auto threads = static_cast<std::uint64_t>(state.range(0));
    auto audio_side = encoder(threads);
    Language lm = language(threads);
    const std::vector<float> audio = random_f32(30 * 16000, 0.3f);
    const std::uint64_t steps = g_smoke ? 8 : 100;
    run_request(*audio_side, lm, audio, steps);
    RequestTimes best{1e30, 1e30, 1e30, 1e30, 1e30};
    for (auto _ : state) {
        const RequestTimes t = run_request(*audio_side, lm, audio, steps);
        best = {std::min(best.mel, t.mel), std::min(best.encoder, t.encoder), std::min(best.adaptor, t.adaptor), std::min(best.prefill, t.prefill),
                std::min(best.decode, t.decode)};
    }
    bench::report_stage_shares(state, {{"front_end", best.mel}, {"encoder", best.encoder}, {"adaptor", best.adaptor}, {"prefill", best.prefill}, {"decode", best.decode}});
}

// One step after a 30 s window's prompt (random audio rows, as many as the adaptor makes of one
// window), a read pass before each on as many threads: the bytes it reads (the layer matrices, the
// tied head and the host cache at the steps' mean position) over its median time.
void decode_step_bench(benchmark::State& state) {
    const auto threads = static_cast<std::uint64_t>(state.range(0));
    Language lm = language(threads);
    const MossTdPackMetadata m = metadata();
    const std::uint64_t audio_rows = m.encoder.max_source_positions / m.adaptor.merge_size;
    const RequestDecoder request = request_decoder(lm, random_f32(audio_rows * m.llm.d_model, 1.0f), 1 + kDecodeStepRuns);
    bench::GreedySteps steps(*request.decoder, request.prompt);
    bench::report_greedy_step_read_share(state, static_cast<int>(threads), lm.decoder, steps);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = bench::take_smoke_flag(argc, argv, g_smoke);
    bench::ModelBenchMachine measured;
    bench::run_model_bench(std::move(args), g_smoke, measured, [&] {
        g_machine = measured.machine;
        const int iterations = g_smoke ? 1 : 2;
        benchmark::RegisterBenchmark("encoder", encoder_bench)->Arg(1)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        bench::over_threads(benchmark::RegisterBenchmark("adaptor", adaptor_bench), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
        benchmark::RegisterBenchmark("request_60s", request_bench)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        bench::over_threads(benchmark::RegisterBenchmark("request_30s", request_30s_bench), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(
            iterations);
        bench::over_threads(benchmark::RegisterBenchmark("decode_step", decode_step_bench), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(
            kDecodeStepRuns);
    });
    return 0;
}
