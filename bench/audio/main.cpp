// vestral-bench-audio: the audio front ends against the work they feed, in one run and on one thread.
// - rfft_vs_kiss_fftr/<n>: our real FFT and the library's own real plan (reused) alternating in every
//   iteration; ours/kiss_fftr is the ratio of the best times.
// - whisper_tiny_encoder: the yardstick, a Whisper-tiny-shaped encoder graph (conv stem from 3000x80,
//   4 layers, width 384, 6 heads, 1500 frames, f16 weights) built from raw ggml ops.
// - whisper_logmel_30s_<mels>, kaldi_fbank_30s_<window>: 30 s of audio; encoder% is the share of the
//   encoder's time measured earlier in the same run.
// - whisper_logmel_padded/seconds:<s>: a clip of s seconds zero-padded to the 30 s window, as a live
//   snapshot's; x_whisper80 is the ratio to whisper_logmel_30s/mels:80.
// - whisper_logmel_<s>s_threads/threads:<n>: the 80-mel log-mel of s seconds (10: a short file's
//   window, zero-padded; 30: a whole window) on n threads, as a request of n threads takes it (1, 4
//   and 8 unless --threads lists others); x_1_thread is the ratio to the same clip on one thread.
// - mel_projection_3000x201_to_<mels>: the host mel product alone, GFLOPS and peak% of the FMA peak.
// - family_frontend_30s/<front end>: each model family's front end on the same 30 s; x_whisper80 is the
//   ratio to whisper_logmel_30s/mels:80 of the same run (packs' windows and filters are synthetic).
// - mimo_resampler_30s: 16 kHz to 24 kHz; rtf is the time over the audio's 30 s.
#include <benchmark/benchmark.h>
#include <kiss_fftr.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../ggml/machine.h"
#include "../shared/thread_counts.h"
#include "audio_frontend/kaldi_fbank.h"
#include "audio_frontend/real_fft.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "audio_frontend/fft_resampler.h"
#include "audio_frontend/mel_filterbank.h"
#include "models/cohere/frontend.h"
#include "models/dolphin/frontend/frontend.h"
#include "models/firered_aed/frontend/frontend.h"
#include "models/granite_speech/frontend.h"
#include "models/mimo_asr/frontend/mel_frontend.h"
#include "models/parakeet/frontend.h"
#include "models/qwen/frontend.h"
#include "models/sensevoice/frontend.h"
#include "audio_frontend/whisper_log_mel.h"
#include "tensor/host_linear.h"

namespace {

// Filled in main before any benchmark runs, because mel_projection_bench divides by it.
double g_fma_peak_gflops = 0.0;
// Zero means not measured yet. whisper_tiny_encoder_bench stores its best time here, and
// encoder_share leaves out encoder% while it is zero, as when a filter skips the encoder.
double g_encoder_seconds = 0.0;
// Written by the 80-mel whisper_logmel_bench run alone. The later benchmarks leave out x_whisper80
// while it is zero, so that run has to come before them.
double g_whisper80_seconds = 0.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A 32-bit linear congruential generator that relies on unsigned wraparound, so a seed gives the
// same values on every run. The top 24 bits fit a float exactly and map to [-1, 1): 0 gives -1,
// 8388608 gives 0 and 16777215 gives about 0.9999999.
std::vector<float> noise(std::size_t n, std::uint32_t seed) {
    std::vector<float> out(n);
    for (auto& v : out) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) * (2.0f / 16777216.0f) - 1.0f;
    }
    return out;
}

// 30 s at 16 kHz: a tone sweep under noise, so the spectra are neither flat nor empty.
std::vector<float> thirty_seconds() {
    auto out = noise(480000, 7);
    for (std::size_t i = 0; i < out.size(); ++i) {
        double t = static_cast<double>(i) / 16000.0;
        // The phase 100t + 60t² has the slope 100 + 120t, so the tone climbs from 100 Hz to 3700
        // Hz at 30 s, below the 8 kHz limit of 16 kHz audio. The amplitudes add up to at most
        // 0.55, so nothing leaves the ±1 range.
        out[i] = 0.05f * out[i] + 0.5f * static_cast<float>(std::sin(2.0 * M_PI * (100.0 * t + 60.0 * t * t)));
    }
    return out;
}

void encoder_share(benchmark::State& state, double seconds) {
    if (g_encoder_seconds > 0.0) state.counters["encoder%"] = 100.0 * seconds / g_encoder_seconds;
}

void rfft_vs_kiss_fftr(benchmark::State& state) {
    auto n = static_cast<std::size_t>(state.range(0));
    auto fft = vestral::audio_frontend::RealFft::shared(n);
    vestral::audio_frontend::RealFftBuffers buffers(*fft);
    auto input = noise(n, 3);
    std::copy(input.begin(), input.end(), buffers.input.begin());
    // kiss_fftr takes even lengths only, so an odd n such as 1009 gets no reference, and just
    // ours_us is reported for it.
    kiss_fftr_cfg reference = n % 2 == 0 ? kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr) : nullptr;
    // A real transform of n points has n / 2 + 1 distinct bins: 201 for 400, 257 for 512.
    std::vector<kiss_fft_cpx> reference_out(n / 2 + 1);
    // One transform is short next to a clock read, so each timing covers 200 of them and is
    // divided by 200.
    constexpr int rounds = 200;
    double ours = INFINITY, theirs = INFINITY;
    for (auto _ : state) {
        // Both transforms are timed within the same iteration, so a change in clock speed or load
        // during the run touches both alike. The time the library itself reports for the row
        // covers the two together; the counters separate them.
        auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < rounds; ++r) fft->forward(buffers.input, buffers.output, buffers.scratch);
        ours = std::min(ours, seconds_since(start) / rounds);
        benchmark::DoNotOptimize(buffers.output.data());
        if (reference) {
            start = std::chrono::steady_clock::now();
            for (int r = 0; r < rounds; ++r) kiss_fftr(reference, input.data(), reference_out.data());
            theirs = std::min(theirs, seconds_since(start) / rounds);
            benchmark::DoNotOptimize(reference_out.data());
        }
    }
    state.counters["ours_us"] = ours * 1e6;
    if (reference) {
        // Below 1 means our transform is the faster one: 2 us against 4 us gives 0.5.
        state.counters["ours/kiss_fftr"] = ours / theirs;
        kiss_fftr_free(reference);
    }
}

// ---- the yardstick encoder ----

struct Encoder {
    // Owns the arena that holds the weights, the intermediates and the graph itself. The graph
    // pointer is therefore valid only while this context lives, and it is not freed separately.
    std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx{nullptr, ggml_free};
    ggml_cgraph* graph = nullptr;
};

// Makes a tensor in the context's own memory and fills it with noise scaled to ±0.05. The context
// must have been created with allocation on, since t->data is written at once. Any type but F16 is
// copied as raw floats, so F32 is the only other type that fits. A shape of neither one nor two
// sizes is read as three.
ggml_tensor* weight(ggml_context* ctx, ggml_type type, std::vector<int64_t> ne, std::uint32_t seed) {
    ggml_tensor* t = ne.size() == 1   ? ggml_new_tensor_1d(ctx, type, ne[0])
                     : ne.size() == 2 ? ggml_new_tensor_2d(ctx, type, ne[0], ne[1])
                                      : ggml_new_tensor_3d(ctx, type, ne[0], ne[1], ne[2]);
    auto values = noise(static_cast<std::size_t>(ggml_nelements(t)), seed);
    for (auto& v : values) v *= 0.05f;
    if (type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(t->data), ggml_nelements(t));
    } else {
        std::memcpy(t->data, values.data(), values.size() * sizeof(float));
    }
    return t;
}

// ggml_norm normalises along the first dimension, which must be 384 here to match the gain and
// bias. The gain takes seed and the bias seed + 1, so a caller has to advance its seed by two to
// keep the weights distinct.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, std::uint32_t seed) {
    auto* cur = ggml_norm(ctx, x, 1e-5f);
    return ggml_add(ctx, ggml_mul(ctx, cur, weight(ctx, GGML_TYPE_F32, {384}, seed)), weight(ctx, GGML_TYPE_F32, {384}, seed + 1));
}

// ggml puts the input size first: a weight of {in, out} times an x whose first dimension is in
// gives a result whose first dimension is out. Like layer_norm, it uses up two seeds.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, int64_t in, int64_t out, std::uint32_t seed) {
    return ggml_add(ctx, ggml_mul_mat(ctx, weight(ctx, GGML_TYPE_F16, {in, out}, seed), x),
                    weight(ctx, GGML_TYPE_F32, {out}, seed + 1));
}

Encoder whisper_tiny_encoder() {
    constexpr int64_t frames = 3000, mels = 80, width = 384, heads = 6, head_dim = 64, tokens = 1500, layers = 4;
    Encoder e;
    // Allocation is on, so each op below reserves room for its result as the graph is built, and
    // nothing is reused between layers. More layers, frames or width need a larger arena, because
    // ggml aborts when the context runs out.
    e.ctx.reset(ggml_init({std::size_t{384} << 20, nullptr, false}));  // weights and every intermediate: about 330 MiB
    ggml_context* ctx = e.ctx.get();
    std::uint32_t seed = 1;
    auto* mel = weight(ctx, GGML_TYPE_F32, {frames, mels}, seed++);
    // Kernel 3 with stride 1, padding 1 and dilation 1 keeps the length at 3000 frames.
    auto* x = ggml_conv_1d(ctx, weight(ctx, GGML_TYPE_F16, {3, mels, width}, seed++), mel, 1, 1, 1);
    // The convolution's output has frames first and width second, so a bias of {1, width} is
    // broadcast over the frames.
    x = ggml_gelu(ctx, ggml_add(ctx, x, weight(ctx, GGML_TYPE_F32, {1, width}, seed++)));
    // Stride 2 halves the time axis: (3000 + 2 - 2 - 1) / 2 + 1 = 1500 in integer arithmetic,
    // which must equal tokens for the positional table and the reshapes below.
    x = ggml_conv_1d(ctx, weight(ctx, GGML_TYPE_F16, {3, width, width}, seed++), x, 2, 1, 1);
    x = ggml_gelu(ctx, ggml_add(ctx, x, weight(ctx, GGML_TYPE_F32, {1, width}, seed++)));
    // The transpose puts width first, the dimension that the norms and matrix products work along,
    // and ggml_cont turns that view into contiguous data. The added {width, tokens} tensor takes
    // the place of the positional embedding.
    x = ggml_add(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)), weight(ctx, GGML_TYPE_F32, {width, tokens}, seed++));
    for (int64_t l = 0; l < layers; ++l) {
        // Advancing by two leaves room for the pair of seeds each helper uses. The stem ends with
        // seed at 7, so the first norm takes 9 and 10 and the query product 11 and 12.
        auto* cur = layer_norm(ctx, x, seed += 2);
        // Splits the width of 384 into 6 heads of 64, then swaps heads and tokens, giving 64 x
        // 1500 x 6 as the attention op expects.
        auto heads_of = [&](ggml_tensor* t) {
            return ggml_permute(ctx, ggml_reshape_3d(ctx, t, head_dim, heads, tokens), 0, 2, 1, 3);
        };
        auto* q = heads_of(linear(ctx, cur, width, width, seed += 2));
        auto* k = heads_of(linear(ctx, cur, width, width, seed += 2));
        auto* v = heads_of(linear(ctx, cur, width, width, seed += 2));
        // The scale 1/8 is 1/sqrt(64) for the head size of 64, so it has to change with head_dim.
        // With no mask, every frame attends to all 1500.
        auto* attn = ggml_flash_attn_ext(ctx, q, k, v, nullptr, 1.0f / 8.0f, 0.0f, 0.0f);
        // The attention result already comes back as 64 x 6 x 1500, so joining the heads needs a
        // reshape and no permute.
        x = ggml_add(ctx, x, linear(ctx, ggml_reshape_2d(ctx, attn, width, tokens), width, width, seed += 2));
        cur = layer_norm(ctx, x, seed += 2);
        cur = ggml_gelu(ctx, linear(ctx, cur, width, 4 * width, seed += 2));
        x = ggml_add(ctx, x, linear(ctx, cur, 4 * width, width, seed += 2));
    }
    x = layer_norm(ctx, x, seed += 2);
    // Room for 1024 nodes, without gradients. A much deeper encoder would need a larger limit.
    e.graph = ggml_new_graph_custom(ctx, 1024, false);
    ggml_build_forward_expand(e.graph, x);
    return e;
}

void whisper_tiny_encoder_bench(benchmark::State& state) {
    auto encoder = whisper_tiny_encoder();
    std::unique_ptr<ggml_backend, decltype(&ggml_backend_free)> backend(ggml_backend_cpu_init(), ggml_backend_free);
    ggml_backend_cpu_set_n_threads(backend.get(), 1);
    // An untimed first run touches the arena's pages and checks that the graph computes at all. On
    // failure the return leaves g_encoder_seconds at zero, so later rows carry no encoder% instead
    // of a wrong one.
    if (ggml_backend_graph_compute(backend.get(), encoder.graph) != GGML_STATUS_SUCCESS) {
        state.SkipWithError("compute failed");
        return;
    }
    double best = INFINITY;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        ggml_backend_graph_compute(backend.get(), encoder.graph);
        best = std::min(best, seconds_since(start));
    }
    // The best time is stored, not the mean, to match the best times that encoder_share divides by
    // it.
    g_encoder_seconds = best;
}

// ---- front ends ----

void whisper_logmel_bench(benchmark::State& state) {
    auto n_mels = static_cast<std::size_t>(state.range(0));
    auto audio = thirty_seconds();
    double best = INFINITY;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // Getting the filters is inside the timed part here, unlike in
        // whisper_logmel_threads_bench, which gets them before its loop.
        auto frontend = vestral::audio_frontend::whisper_mel_filters(n_mels, 3000);
        auto mel = vestral::audio_frontend::whisper_logmel(audio, *frontend);
        best = std::min(best, seconds_since(start));
        if (!mel) state.SkipWithError(mel.error().to_string().c_str());
        benchmark::DoNotOptimize(mel->values.data());
    }
    // The 128-mel run must not overwrite the reference that the later ratios use.
    if (n_mels == 80) g_whisper80_seconds = best;
    encoder_share(state, best);
}

// A live snapshot's log-mel: the clip's seconds zero-padded to the 30 s window, 80 mels.
void whisper_logmel_padded_bench(benchmark::State& state) {
    auto audio = thirty_seconds();
    // Cuts the 30 s down to the clip: 2 leaves 32,000 samples and 8 leaves 128,000. The 3000
    // frames asked for below still span the full window.
    audio.resize(static_cast<std::size_t>(state.range(0)) * 16000);
    double best = INFINITY;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto frontend = vestral::audio_frontend::whisper_mel_filters(80, 3000);
        auto mel = vestral::audio_frontend::whisper_logmel(audio, *frontend);
        best = std::min(best, seconds_since(start));
        if (!mel) state.SkipWithError(mel.error().to_string().c_str());
        benchmark::DoNotOptimize(mel->values.data());
    }
    if (g_whisper80_seconds > 0.0) state.counters["x_whisper80"] = best / g_whisper80_seconds;
}

// The best one-thread time of each clip length, for the other counts' ratio.
std::map<int, double> g_logmel_one_thread_seconds;

// The clip length is bound at registration, while the thread count comes from the benchmark's
// argument.
void whisper_logmel_threads_bench(benchmark::State& state, int seconds) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    auto audio = thirty_seconds();
    audio.resize(static_cast<std::size_t>(seconds) * 16000);
    auto frontend = vestral::audio_frontend::whisper_mel_filters(80, 3000);
    double best = INFINITY;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto mel = vestral::audio_frontend::whisper_logmel(audio, *frontend, threads);
        best = std::min(best, seconds_since(start));
        if (!mel) state.SkipWithError(mel.error().to_string().c_str());
        benchmark::DoNotOptimize(mel->values.data());
    }
    // The one-thread run stores its time before the lookup, so its own ratio is 1. If --threads
    // lists no 1, or a larger count runs first, the lookup finds nothing and the counter is left
    // out.
    if (threads == 1) g_logmel_one_thread_seconds[seconds] = best;
    if (auto one = g_logmel_one_thread_seconds.find(seconds); one != g_logmel_one_thread_seconds.end()) {
        state.counters["x_1_thread"] = best / one->second;
    }
}

void kaldi_fbank_bench(benchmark::State& state) {
    // The argument is named hamming at registration, so hamming:0 is the Povey window and
    // hamming:1 the Hamming one.
    auto options = state.range(0) == 0 ? vestral::audio_frontend::FBANK80_POVEY_OPTIONS
                                       : vestral::audio_frontend::FBANK80_HAMMING_OPTIONS;
    auto audio = thirty_seconds();
    double best = INFINITY;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // The plan is built anew in each iteration, so its cost counts in the front end's share.
        auto fbank = vestral::audio_frontend::new_kaldi_fbank(options);
        auto features = vestral::audio_frontend::compute_kaldi_fbank(fbank, audio);
        best = std::min(best, seconds_since(start));
        benchmark::DoNotOptimize(features->values.data());
    }
    encoder_share(state, best);
}

void mel_projection_bench(benchmark::State& state) {
    auto n_mels = static_cast<std::uint64_t>(state.range(0));
    // 201 is the bin count of a 400-point transform (400 / 2 + 1). The filters share that second
    // dimension, and the product has one row per frame and one column per mel.
    auto power = vestral::tensor::host_tensor_from_values({3000, 201}, noise(3000 * 201, 5));
    auto filters = vestral::tensor::host_tensor_from_values({n_mels, 201}, noise(n_mels * 201, 6));
    double best = INFINITY;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto y = vestral::tensor::host_linear(*power, *filters, std::nullopt);
        best = std::min(best, seconds_since(start));
        benchmark::DoNotOptimize(y->data());
    }
    // Each multiply-add counts as two operations: 2 x 3000 x 201 x 80 = 96,480,000 for 80 mels, so
    // a best time of 1 ms would be 96.48 GFLOPS.
    double gflops = 2.0 * 3000 * 201 * static_cast<double>(n_mels) / best * 1e-9;
    state.counters["GFLOPS"] = gflops;
    state.counters["peak%"] = 100.0 * gflops / g_fma_peak_gflops;
}

// ---- family front ends ----

std::vector<float> hann(std::size_t n) {
    std::vector<float> w(n);
    // This is the periodic form, divided by n and not n - 1: for 400 points w[0] is 0, w[200] is
    // 1, and w[399] equals w[1] up to rounding instead of reaching 0.
    for (std::size_t i = 0; i < n; ++i) w[i] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / static_cast<float>(n));
    return w;
}

// Filters as n_bins rows of n_mels weights, the layout the Qwen and MiMo packs use.
std::vector<float> bins_major_filters(std::size_t n_fft, std::size_t n_mels, float rate) {
    auto rows = vestral::audio_frontend::build_mel_filterbank({n_fft, n_mels, rate, 0.0f, rate / 2, vestral::audio_frontend::MelScale::Slaney, false});
    const std::size_t bins = n_fft / 2 + 1;
    std::vector<float> out(rows.size());
    for (std::size_t m = 0; m < n_mels; ++m) {
        // Transposes from one row per mel to one row per bin. With 201 bins and 128 mels, mel 2 at
        // bin 3 moves from rows[405] to out[386].
        for (std::size_t k = 0; k < bins; ++k) out[k * n_mels + m] = rows[m * bins + k];
    }
    return out;
}

// Used by both the mimo_with_resampling front end and mimo_resampler_bench, so the two rows can be
// compared to see what part of the first is resampling.
std::vector<float> resample_to_24k(const std::vector<float>& audio) {
    return *vestral::models::mimo_asr::mimo_resampled_input(audio, 16000, 24000);
}

// One run of a front end on the 30 s; the value keeps the optimiser from dropping the work.
using FrontendRun = std::function<float(const std::vector<float>&)>;

// Picks the call for a name from the list in main. A name that matches no branch falls through to
// the firered_cmvn pipeline, so a new entry in main needs its own branch here.
FrontendRun family_frontend(const std::string& name) {
    using namespace vestral;
    using namespace vestral::models;
    if (name == "granite") return [](const auto& a) { return granite_speech::granite_logmel(granite_speech::granite_mel_config(), a)->values[0]; };
    if (name == "parakeet80") return [](const auto& a) { return parakeet::parakeet_ctc_logmel(parakeet::parakeet_mel_config(80), a)->values[0]; };
    if (name == "parakeet128") return [](const auto& a) { return parakeet::parakeet_ctc_logmel(parakeet::parakeet_mel_config(128), a)->values[0]; };
    if (name == "qwen") {
        return [](const auto& a) {
            // The window and filters are rebuilt on each call, so they are part of the measured
            // time; the Cohere and MiMo branches do the same.
            qwen::QwenMelFrontend f{hann(400), bins_major_filters(400, 128, 16000.0f), 400, 160, 128, 16000};
            return qwen::qwen_logmel({audio::AudioSamples::shared(a), 16000, 1}, f)->values[0];
        };
    }
    if (name == "cohere") {
        return [](const auto& a) {
            // The filters go in as built, one row per mel, without the transpose that the Qwen and
            // MiMo branches need. The 512-point transform has 257 bins, although the window is 400
            // samples.
            cohere::CohereFrontendPlan p{hann(400), audio_frontend::build_mel_filterbank({512, 128, 16000.0f, 0.0f, 8000.0f, audio_frontend::MelScale::Slaney, false}),
                                         512, 160, 400, 128, 16000};
            return cohere::cohere_logmel({audio::AudioSamples::shared(a), 16000, 1}, p)->values[0];
        };
    }
    if (name == "mimo_with_resampling") {
        return [](const auto& a) {
            // Everything here is sized for 24 kHz: 960 samples are 40 ms and 240 are 10 ms. The
            // input is still 16 kHz, so it has to be resampled before the log-mel.
            mimo_asr::MimoMelFrontend f{hann(960), bins_major_filters(960, 128, 24000.0f), 960, 240, 24000, 128, 1e-7f};
            return mimo_asr::mimo_logmel(resample_to_24k(a), f)->values[0];
        };
    }
    if (name == "dolphin") return [](const auto& a) { return dolphin::dolphin_logmel_features(dolphin::dolphin_logmel_config(), a)->values[0]; };
    if (name == "sensevoice_lfr") {
        return [](const auto& a) {
            auto fbank = audio_frontend::compute_kaldi_fbank(audio_frontend::new_kaldi_fbank(audio_frontend::FBANK80_HAMMING_OPTIONS), a);
            return sensevoice::sensevoice_lfr_stack(fbank->values, fbank->width)->values[0];
        };
    }
    return [](const auto& a) {  // firered_cmvn
        auto fbank = audio_frontend::compute_kaldi_fbank(audio_frontend::new_kaldi_fbank(audio_frontend::FBANK80_POVEY_OPTIONS), a);
        // One synthetic mean and scale for each of the 80 mel bins.
        std::vector<float> neg_mean(80, -8.0f), inv_stddev(80, 0.25f);
        (void)firered_aed::apply_firered_cmvn(fbank->values, 80, neg_mean, inv_stddev);
        return fbank->values[0];
    };
}

void family_frontend_bench(benchmark::State& state, const std::string& name) {
    auto audio = thirty_seconds();
    // The branch is chosen once, outside the timed loop.
    auto run = family_frontend(name);
    double best = INFINITY;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        float v = run(audio);
        best = std::min(best, seconds_since(start));
        benchmark::DoNotOptimize(v);
    }
    if (g_whisper80_seconds > 0.0) state.counters["x_whisper80"] = best / g_whisper80_seconds;
}

void mimo_resampler_bench(benchmark::State& state) {
    auto audio = thirty_seconds();
    double best = INFINITY;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto out = resample_to_24k(audio);
        best = std::min(best, seconds_since(start));
        benchmark::DoNotOptimize(out.data());
    }
    // A real-time factor: 0.03 s for the 30 s of audio gives 0.001.
    state.counters["rtf"] = best / 30.0;
    if (g_whisper80_seconds > 0.0) state.counters["x_whisper80"] = best / g_whisper80_seconds;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    // Has to run before benchmark::Initialize, which gets only the arguments left in the vector,
    // so n_args is counted afterwards.
    bench::take_threads_flag(args);
    int n_args = static_cast<int>(args.size());
    benchmark::Initialize(&n_args, args.data());
    g_fma_peak_gflops = bench::fma_loop_gflops(0.2);
    benchmark::AddCustomContext("fma_peak_gflops_1_thread", std::to_string(g_fma_peak_gflops));
    // Wall time is what counts here: the CPU time of the main thread would miss work done on other
    // threads in the runs with several.
    auto unit = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime(); };
    // Benchmarks run in the order they are registered, and the shared globals depend on it: the
    // encoder comes before the rows that report encoder%, and whisper_logmel_30s with 80 mels
    // before those that report x_whisper80.
    unit(benchmark::RegisterBenchmark("rfft_vs_kiss_fftr", rfft_vs_kiss_fftr)->Arg(400)->Arg(512)->Arg(960)->Arg(1009));
    unit(benchmark::RegisterBenchmark("whisper_tiny_encoder", whisper_tiny_encoder_bench));
    unit(benchmark::RegisterBenchmark("whisper_logmel_30s", whisper_logmel_bench)->ArgName("mels")->Arg(80)->Arg(128));
    unit(benchmark::RegisterBenchmark("whisper_logmel_padded", whisper_logmel_padded_bench)->ArgName("seconds")->Arg(2)->Arg(8));
    for (int seconds : {10, 30}) {
        const std::string name = "whisper_logmel_" + std::to_string(seconds) + "s_threads";
        unit(bench::over_threads(benchmark::RegisterBenchmark(name.c_str(), whisper_logmel_threads_bench, seconds), {1, 4, 8}));
    }
    unit(benchmark::RegisterBenchmark("kaldi_fbank_30s", kaldi_fbank_bench)->ArgName("hamming")->Arg(0)->Arg(1));
    unit(benchmark::RegisterBenchmark("mel_projection_3000x201", mel_projection_bench)->ArgName("mels")->Arg(80)->Arg(128));
    for (const char* name : {"granite", "parakeet80", "parakeet128", "qwen", "cohere", "mimo_with_resampling", "dolphin",
                             "sensevoice_lfr", "firered_cmvn"}) {
        unit(benchmark::RegisterBenchmark((std::string("family_frontend_30s/") + name).c_str(), family_frontend_bench, std::string(name)));
    }
    unit(benchmark::RegisterBenchmark("mimo_resampler_30s", mimo_resampler_bench));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
