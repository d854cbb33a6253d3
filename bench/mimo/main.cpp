// vestral-bench-mimo: MiMo-ASR on seeded random weights (f16 matrices and kernels): an audio
// tokenizer of width 1024, 16 heads, ffn 4096 and 2 layers with 8 codebooks of 1024, an input-local
// transformer of the same width (2 layers, groups of 4) projected to 4096, and a 2-layer slice of the
// language model at the released 7B shape (d 4096, 32/8 heads x 128, ffn 11008, 151,680-word head).
//   audio_tokenizer/threads:1  30 s of 24 kHz mel frames through the stem, the layers and the
//                              down-sampling: its products' GFLOP/s as a share of the one-thread FMA peak
//   request_stages             8 threads (request_stages/threads:1: one): 30 s of 16 kHz audio resampled and through the log-mel, the
//                              audio tokenizer, the host RVQ, the input-local transformer, the prefill
//                              of the prompt around the audio rows and 100 greedy steps over the host
//                              KV cache; each stage's share of their sum, the slice's layer time scaled
//                              to the released 36 layers and its head counted once; and the front end's
//                              time over the Whisper log-mel of the same audio (128 mels, 3000 frames)
//   decode_step/threads:N      one step of the slice after a 30 s request's prompt, a read pass on as
//                              many threads before each: the bytes it reads (the slice's layer
//                              matrices, the head and the KV cache) over its median time as a share
//                              of the pass's rate (step_read_share)
// Full run: vestral-bench-mimo; --smoke runs a width 64, 1-layer slice over 2 s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_frontend/whisper_log_mel.h"
#include "ggml_runtime/job_cancel.h"
#include "ggml_runtime/runner_options.h"
#include "models/mimo_asr/decoder/backbone.h"
#include "models/mimo_asr/encoder/audio_tokenizer.h"
#include "models/mimo_asr/encoder/input_local.h"
#include "models/mimo_asr/encoder/rvq.h"
#include "models/mimo_asr/frontend/mel_frontend.h"
#include "models/mimo_asr/import/tensor_contract.h"
#include "models/qwen_decoder/reuse_graph.h"
#include "packs/runtime_source.h"
#include "packs/tensor_reader_open.h"
#include "shared/model_bench_main.h"
#include "shared/random_pack.h"
#include "shared/smoke_flag.h"
#include "../qwen/greedy_step_read.h"

namespace {

using namespace vestral;
using namespace vestral::models::mimo_asr;
using bench::fail;

bench::Machine g_machine;
bool g_smoke = false;
bench::RandomValues random_f32(41);

constexpr std::uint32_t kInputRate = 16000, kModelRate = 24000;
constexpr std::uint64_t kFft = 960, kHop = 240, kDecoderWidth = 4096;

MimoAudioTokenizerConfig tokenizer_config() {
    MimoAudioTokenizerConfig c;
    const std::uint64_t d = g_smoke ? 64 : 1024;
    c.codebook_sizes.assign(8, g_smoke ? 64 : 1024);
    c.block_count = g_smoke ? 1 : 2;
    c.embedding_length = d;
    c.head_count = g_smoke ? 4 : 16;
    c.head_dim = d / c.head_count;
    c.feed_forward_length = 4 * d;
    c.skip_layer_id = 1;
    c.conv_kernel_size = 3;
    c.conv1_stride = 1;
    c.conv2_stride = 2;
    c.down_sample_stride = 2;
    c.num_quantizers_packed = 8;
    c.rope_freq_base = 10000.0f;
    return c;
}

MimoInputLocalConfig input_local_config() {
    const MimoAudioTokenizerConfig t = tokenizer_config();
    return {t.block_count, t.embedding_length, t.head_count, t.head_dim, t.feed_forward_length, 4, 8, 10000.0f};
}

std::uint64_t decoder_width() { return g_smoke ? 128 : kDecoderWidth; }
std::uint64_t seconds() { return g_smoke ? 2 : 30; }

// A slice of the released language model; its layer time is scaled to the released depth.
MimoLlmConfig llm_config() {
    if (g_smoke) return {1, decoder_width(), 4, 2, 32, 256, 512, 2048, 1e-6f, 10000.0f};
    return {2, decoder_width(), 32, 8, 128, 11008, 151680, 8192, 1e-6f, 10000.0f};
}
constexpr double kReleasedLlmLayers = 36;
std::uint64_t decode_steps() { return g_smoke ? 8 : 100; }  // about 150 words a minute over 30 s
constexpr std::uint64_t kPromptBefore = 10, kPromptAfter = 14;  // the chat rows around the audio groups
constexpr std::uint64_t kDecodeStepRuns = 10;

// Every tensor the audio tokenizer, the codebooks, the speech tables and the input-local runner read.
std::filesystem::path write_pack() {
    const MimoAudioTokenizerConfig t = tokenizer_config();
    const MimoInputLocalConfig l = input_local_config();
    const std::uint64_t d = t.embedding_length, f = t.feed_forward_length, k = t.conv_kernel_size;
    const float w = 1.0f / std::sqrt(float(d));
    std::vector<bench::RandomPackTensor> tensors = {{"audiotok.conv1.weight", {k, kMimoMelBands, d}, true, 0.05f},
                                                    {"audiotok.conv2.weight", {k, d, d}, true, w},
                                                    {"audiotok.down_sample.weight", {2, d, d}, true, w}};
    for (const char* n : {"audiotok.conv1.bias", "audiotok.conv2.bias", "audiotok.norm.bias", "audiotok.down_sample_norm.bias"}) tensors.push_back({n, {d}});
    for (const char* n : {"audiotok.norm.weight", "audiotok.down_sample_norm.weight", "inlocal.norm.weight"}) tensors.push_back({n, {d}, false, 0.1f, 1.0f});
    for (std::uint64_t i = 0; i < t.block_count; ++i) {
        auto n = [i](const char* suffix) { return mimo_stack_tensor_name("audiotok.blk", i, suffix); };
        for (const char* s : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_out.weight"}) tensors.push_back({n(s), {d, d}, true, w});
        tensors.push_back({n("ffn_up.weight"), {d, f}, true, w});
        tensors.push_back({n("ffn_down.weight"), {f, d}, true, 1.0f / std::sqrt(float(f))});
        tensors.push_back({n("ffn_up.bias"), {f}});
        for (const char* s : {"attn_norm.bias", "attn_q.bias", "attn_v.bias", "attn_out.bias", "ffn_norm.bias", "ffn_down.bias"}) tensors.push_back({n(s), {d}});
        for (const char* s : {"attn_norm.weight", "ffn_norm.weight"}) tensors.push_back({n(s), {d}, false, 0.1f, 1.0f});
    }
    for (std::uint64_t i = 0; i < l.block_count; ++i) {
        auto n = [i](const char* suffix) { return mimo_stack_tensor_name("inlocal.blk", i, suffix); };
        for (const char* s : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_output.weight"}) tensors.push_back({n(s), {d, d}, true, w});
        for (const char* s : {"ffn_gate.weight", "ffn_up.weight"}) tensors.push_back({n(s), {d, f}, true, w});
        tensors.push_back({n("ffn_down.weight"), {f, d}, true, 1.0f / std::sqrt(float(f))});
        for (const char* s : {"attn_q.bias", "attn_k.bias", "attn_v.bias"}) tensors.push_back({n(s), {d}});
        for (const char* s : {"attn_norm.weight", "ffn_norm.weight"}) tensors.push_back({n(s), {d}, false, 0.1f, 1.0f});
    }
    tensors.push_back({"speech_group_proj.weight", {l.group_size * d, decoder_width()}, true, 1.0f / std::sqrt(float(l.group_size * d))});
    for (std::size_t c = 0; c < t.codebook_sizes.size(); ++c) {
        tensors.push_back({mimo_stack_tensor_name("audiotok.quant", c, "codebook"), {d, t.codebook_sizes[c]}, false, 1.0f});
        tensors.push_back({mimo_stack_tensor_name("speech_embd", c, "weight"), {d, t.codebook_sizes[c] + 1ull}});
    }
    const auto& binding = models::qwen_decoder::kMimoAsrDecoderBinding;
    auto contract = models::qwen_decoder::build_qwen_decoder_contract(mimo_backbone_geometry(llm_config()), binding.layer_names, binding.tail_names, binding.family);
    if (!contract) fail(contract.error());
    auto backbone = models::qwen_decoder::qwen_decoder_contract_obligations(*contract);
    if (!backbone) fail(backbone.error());
    for (auto& tensor : bench::contract_tensors(*backbone)) tensors.push_back(std::move(tensor));
    return bench::write_random_pack("mimo", tensors, random_f32);
}

std::optional<std::filesystem::path> g_pack_path;
std::optional<ggml_runtime::RuntimeSource> g_source;

const ggml_runtime::RuntimeSource& source() {
    if (!g_source) {
        g_pack_path = write_pack();
        auto opened = ggml_runtime::open_runtime_source(*g_pack_path);
        if (!opened) fail(opened.error().message);
        g_source = std::move(*opened);
    }
    return *g_source;
}

// The runner's thread count is taken when it is built.
std::unique_ptr<MimoAudiotokRuntime> audio_tokenizer(std::uint64_t threads) {
    const ggml_runtime::JobCpuThreadsGuard guard(threads);
    auto rt = build_mimo_audiotok_runtime(source(), tokenizer_config(), false);
    if (!rt) fail(rt.error().to_string());
    return std::move(*rt);
}

// A Hann window and triangular filters over the bins: synthetic, the cost is the same.
MimoMelFrontend mel_frontend() {
    MimoMelFrontend m;
    m.n_fft = kFft;
    m.hop_length = kHop;
    m.sample_rate = kModelRate;
    m.n_mels = kMimoMelBands;
    m.log_clip = 1e-7f;
    for (std::uint64_t i = 0; i < kFft; ++i) m.window.push_back(0.5f - 0.5f * std::cos(6.2831853f * float(i) / float(kFft)));
    const std::uint64_t bins = kFft / 2 + 1;
    m.mel_filters.assign(bins * kMimoMelBands, 0.0f);
    for (std::uint64_t b = 0; b < bins; ++b) m.mel_filters[b * kMimoMelBands + b * kMimoMelBands / bins] = 1.0f;
    return m;
}

std::vector<float> mel_frames(std::uint64_t frames) { return random_f32(frames * kMimoMelBands, 1.0f); }

// The stem's, the layers' and the down-sampling's products over `frames` mel frames.
double tokenizer_flops(std::uint64_t frames) {
    const MimoAudioTokenizerConfig c = tokenizer_config();
    const double d = double(c.embedding_length), f = double(c.feed_forward_length), k = double(c.conv_kernel_size);
    const double t1 = double(frames), t2 = std::ceil(t1 / 2), t3 = std::floor(t2 / 2);
    const double layers = double(c.block_count) * (2 * t2 * (4 * d * d + 2 * d * f) + 4 * t2 * t2 * d);
    return 2 * t1 * k * kMimoMelBands * d + 2 * t2 * k * d * d + layers + 2 * t3 * 2 * d * d;
}

void audio_tokenizer_bench(benchmark::State& state) {
    const auto threads = static_cast<std::uint64_t>(state.range(0));
    auto rt = audio_tokenizer(threads);
    const std::uint64_t frames = seconds() * kModelRate / kHop;
    const std::vector<float> mel = mel_frames(frames);
    const double best = bench::best_of(state, [&] {
        auto out = run_mimo_audiotok_encoder(*rt, {mel, kMimoMelBands, frames});
        if (!out) fail(out.error().to_string());
        benchmark::DoNotOptimize(out);
    });
    const double gflops = tokenizer_flops(frames) / best / 1e9;
    state.counters["gflops"] = gflops;
    state.counters["fma_peak_share_1t"] = gflops / g_machine.fma_gflops_1;
}

// The backbone's decode over `prompt` on a host KV cache with room for it and `steps` more.
struct BackboneDecoder {
    std::unique_ptr<models::qwen_decoder::QwenHostKvCacheOwner> kv;  // outlives the state that writes it
    std::unique_ptr<MimoDecodeState> state;
    std::vector<std::uint32_t> prompt;
};

BackboneDecoder backbone_decoder(MimoBackbone& backbone, MimoBackbonePrompt prompt, std::uint64_t steps, const ggml_runtime::JobCancelToken& control) {
    auto kv = allocate_mimo_self_kv(backbone, prompt.ids.size() + steps);
    if (!kv) fail(kv.error());
    BackboneDecoder d{std::make_unique<models::qwen_decoder::QwenHostKvCacheOwner>(std::move(*kv)), nullptr, prompt.ids};
    d.state = std::make_unique<MimoDecodeState>(backbone, d.kv->cache, std::move(prompt), control);
    return d;
}

// The chat rows around `groups` audio rows.
MimoBackbonePrompt backbone_prompt(std::vector<float> audio_rows, std::uint64_t groups) {
    MimoBackbonePrompt prompt;
    prompt.ids.assign(kPromptBefore + groups + kPromptAfter, 7);
    for (std::uint64_t i = 0; i < groups; ++i) prompt.audio_positions.push_back(kPromptBefore + i);
    prompt.audio_rows = std::move(audio_rows);
    return prompt;
}

void request_stages_bench(benchmark::State& state, std::uint64_t threads) {
    const MimoAudioTokenizerConfig tok = tokenizer_config();
    const MimoInputLocalConfig local = input_local_config();
    const MimoLlmConfig llm = llm_config();
    auto tokenizer = audio_tokenizer(threads);
    auto reader = ggml_runtime::open_gguf_tensor_reader(source());
    if (!reader) fail(reader.error().to_string());
    auto books = load_mimo_rvq_codebooks(*reader, tok);
    if (!books) fail(books.error().to_string());
    auto tables = load_mimo_speech_embedding_tables(*reader, local, tok);
    if (!tables) fail(tables.error().to_string());
    const ggml_runtime::JobCpuThreadsGuard guard(threads);
    auto input_local = build_mimo_input_local_runtime(source(), local, false);
    if (!input_local) fail(input_local.error().to_string());
    auto backbone = load_mimo_backbone(source(), llm, models::qwen_decoder::BackendClass::Cpu);
    if (!backbone) fail(backbone.error().to_string());
    const MimoMelFrontend frontend = mel_frontend();
    const std::vector<float> audio = random_f32(seconds() * kInputRate, 0.3f);
    const ggml_runtime::JobCancelToken control = ggml_runtime::new_job_cancel_token();
    bench::StageShares shares({"front_end", "audio_tokenizer", "rvq", "input_local", "prefill", "decode"});
    double whisper_mel = 1e30, front_end = 1e30;
    auto once = [&](bool timed) {
        MimoLogMel mel;
        const double t_front = bench::seconds_of([&] {
            auto resampled = mimo_resampled_input(audio, kInputRate, kModelRate);
            if (!resampled) fail("resampling failed");
            auto made = mimo_logmel(*resampled, frontend);
            if (!made) fail(made.error().to_string());
            mel = std::move(*made);
        });
        const double t_whisper = bench::seconds_of([&] {
            auto made = audio_frontend::whisper_logmel_features(audio, kMimoMelBands, seconds() * kInputRate / 160);
            if (!made) fail(made.error().to_string());
            benchmark::DoNotOptimize(made->data.data());
        });
        MimoHiddenRows rows;
        const double t_encode = bench::seconds_of([&] {
            auto out = run_mimo_audiotok_encoder(*tokenizer, {mel.values, mel.n_mels, mel.n_frames});
            if (!out) fail(out.error().to_string());
            rows = std::get<MimoHiddenRows>(std::move(*out));
        });
        MimoRvqCodes codes;
        const double t_quantise = bench::seconds_of([&] {
            auto out = encode_mimo_rvq(*books, rows.values, rows.frames);
            if (!out) fail(out.error().to_string());
            codes = std::move(*out);
        });
        if (auto ok = truncate_mimo_rvq_frames(codes, codes.frames - codes.frames % local.group_size); !ok) fail(ok.error().to_string());
        std::vector<float> audio_rows;
        const double t_mix = bench::seconds_of([&] {
            auto sums = sum_mimo_speech_embeddings(*tables, codes);
            if (!sums) fail(sums.error().to_string());
            auto out = run_mimo_input_local(**input_local, std::span<const float>(*sums), codes.frames, decoder_width());
            if (!out) fail(out.error().to_string());
            audio_rows = std::move(*out);
        });
        const BackboneDecoder decoder = backbone_decoder(*backbone, backbone_prompt(std::move(audio_rows), codes.frames / local.group_size), decode_steps(), control);
        bench::GreedySteps steps(*decoder.state, decoder.prompt);
        const double t_prefill = bench::seconds_of([&] { steps.step(); });
        const double t_decode = bench::seconds_of([&] {
            for (std::uint64_t i = 1; i < decode_steps(); ++i) steps.step();
        });
        const std::vector<float> row(llm.embedding_length, 0.1f);
        const double t_head = bench::seconds_of([&] { benchmark::DoNotOptimize(models::qwen_decoder::qwen_decoder_logits(backbone->decoder, row)); });
        models::qwen_decoder::release_qwen_decoder_working_set(backbone->decoder);
        if (!timed) return;
        const double layers = kReleasedLlmLayers / double(llm.block_count);
        shares.keep({t_front, t_encode, t_quantise, t_mix, bench::released_decoder_seconds(t_prefill, t_head, 1, layers),
                     bench::released_decoder_seconds(t_decode, t_head, double(decode_steps() - 1), layers)});
        front_end = std::min(front_end, t_front);
        whisper_mel = std::min(whisper_mel, t_whisper);
    };
    once(false);
    for (auto _ : state) once(true);
    shares.report(state, double(seconds()));
    state.counters["front_end_over_whisper_log_mel"] = front_end / whisper_mel;
}


// One step of the backbone's slice after a 30 s request's prompt (random audio rows, as many groups
// as the audio tokenizer's frames make), a read pass before each on as many threads: the bytes it
// reads (the slice's layer matrices, the head and the KV cache at the steps' mean position) over
// its median time.
void decode_step_bench(benchmark::State& state) {
    const auto threads = static_cast<std::uint64_t>(state.range(0));
    const ggml_runtime::JobCpuThreadsGuard guard(threads);
    auto backbone = load_mimo_backbone(source(), llm_config(), models::qwen_decoder::BackendClass::Cpu);
    if (!backbone) fail(backbone.error().to_string());
    // Mel frames halved by the stem and by the down-sampling, then grouped.
    const std::uint64_t groups = seconds() * kModelRate / kHop / 4 / input_local_config().group_size;
    const ggml_runtime::JobCancelToken control = ggml_runtime::new_job_cancel_token();
    const BackboneDecoder decoder = backbone_decoder(*backbone, backbone_prompt(random_f32(groups * decoder_width(), 1.0f), groups), 1 + kDecodeStepRuns, control);
    bench::GreedySteps steps(*decoder.state, decoder.prompt);
    bench::report_greedy_step_read_share(state, static_cast<int>(threads), backbone->decoder, steps);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args = bench::take_smoke_flag(argc, argv, g_smoke);
    bench::ModelBenchMachine measured;
    bench::run_model_bench(std::move(args), g_smoke, measured, [&] {
        g_machine = measured.machine;
        const int iterations = g_smoke ? 1 : 2;
        benchmark::RegisterBenchmark("audio_tokenizer", audio_tokenizer_bench)->Arg(1)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        benchmark::RegisterBenchmark("request_stages", request_stages_bench, 8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        benchmark::RegisterBenchmark("request_stages/threads:1", request_stages_bench, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations);
        bench::over_threads(benchmark::RegisterBenchmark("decode_step", decode_step_bench), {1, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(
            kDecodeStepRuns);
    });
    std::error_code ignored;
    if (g_pack_path) std::filesystem::remove(*g_pack_path, ignored);
    return 0;
}
