// vestral-bench-diarization: linking a file's window speakers into its speakers, carrying them onto
// its frames and giving its words their speakers, on one thread.
//
// link/<voice>/windows:<n>   n windows of one 256-d embedding each (1 s apart, as pyannote steps:
//                            36,000 are ten hours), clustered and assigned: `one_voice` all near one
//                            mean (one cluster grows and is every other's nearest), `same` all
//                            equal, `many` each its own voice.
// native_link/speakers:<s>   twelve hours of a labelling model's minute-long invocations of s
//                            speakers each, all with labels of their own and no embedding.
// native_embedded/speakers:<s>  the same with embeddings, each invocation's speakers one voice
//                            of its own (a model that heard each minute's voice as s speakers).
// native_heard/speakers:<s>  twelve hours of invocations of s segments, each its own speaker,
//                            gathered from the segments.
// carry/clusters:<c>         ten hours of windows of 3 local speakers in c clusters: the speaker
//                            count, the clusters each frame keeps and the turns.
// project/speakers:<s>       400,000 words given their speakers from turns of s speakers.
// diarize/hours:<h>          h hours read in pyannote's windows by a segmenter and an embedder of
//                            the bench's own, each window's three local speakers alone a third of
//                            it and embedded: the whole run, its heap's peak in `peak_mb`.
// Counter `ms`: the time of one run.
// Goal: the clustering under a second at any length (it holds at most 1,000 embeddings); the
// assignment after it grows with the windows times the clusters found; carrying with the file's
// length, projecting with its words and naming a labelling model's speakers with them, none with
// the clusters or speakers; the run's heap no more than its embeddings and a few bytes a frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "diarization/aggregation.h"
#include "diarization/diarize.h"
#include "diarization/native_speakers.h"
#include "diarization/turns.h"
#include "diarization/window_clusters.h"
#include "diarization/word_speakers.h"

// The heap in use and its peak, as every allocation of the program books it.
std::atomic<std::size_t> g_heap{0}, g_heap_peak{0};

void* counted(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    const std::size_t now = g_heap += malloc_usable_size(p);
    for (std::size_t peak = g_heap_peak; now > peak && !g_heap_peak.compare_exchange_weak(peak, now);) {
    }
    return p;
}
void uncounted(void* p) noexcept {
    if (p == nullptr) return;
    g_heap -= malloc_usable_size(p);
    std::free(p);
}

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

using namespace vestral::diarization;

constexpr std::size_t kDim = 256;
constexpr double kThreshold = 0.7045654963945799;

// Counter `ms`: the mean time of one `run`.
template <class Run>
void timed(benchmark::State& state, Run run) {
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        run();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ms"] = seconds * 1e3 / static_cast<double>(state.iterations());
}

enum class Voice { OneVoice, Same, Many };

std::vector<WindowEmbedding> embeddings(std::size_t windows, Voice voice) {
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> mean(kDim);
    for (float& x : mean) x = g(rng);
    std::vector<WindowEmbedding> out;
    for (std::size_t w = 0; w < windows; ++w) {
        std::vector<float> v = mean;
        for (float& x : v) {
            if (voice == Voice::OneVoice) x += 0.3f * g(rng);
            if (voice == Voice::Many) x = g(rng);
        }
        out.push_back({w, 0, v});
    }
    return out;
}

void link(benchmark::State& state, Voice voice) {
    const auto windows = static_cast<std::size_t>(state.range(0));
    const std::vector<WindowEmbedding> embedded = embeddings(windows, voice);
    timed(state, [&] {
        std::vector<std::vector<float>> centroids;
        benchmark::DoNotOptimize(assign_window_speakers(embedded, windows, 1, kThreshold, centroids, [] { return true; }));
    });
}

BENCHMARK_CAPTURE(link, one_voice, Voice::OneVoice)->ArgName("windows")->Arg(200)->Arg(1000)->Arg(36000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(link, same, Voice::Same)->ArgName("windows")->Arg(1000)->Arg(36000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(link, many, Voice::Many)->ArgName("windows")->Arg(1000)->Arg(36000)->Unit(benchmark::kMillisecond);

// Ten hours of pyannote windows (10 s, 1 s apart, 589 frames of 3 local speakers), each local
// speaker in one of `clusters` clusters at random, carried onto the file's frames and cut into turns.
void carry(benchmark::State& state) {
    const auto clusters = static_cast<int>(state.range(0));
    constexpr std::size_t kWindows = 36000, kFrames = 589, kLocal = 3;
    const FrameGrid grid{270, 991, 16000};
    std::mt19937 rng(7);
    std::vector<WindowActivity> windows;
    std::vector<std::vector<int>> assignment;
    for (std::size_t w = 0; w < kWindows; ++w) {
        std::vector<std::uint8_t> active(kFrames * kLocal);
        for (auto& x : active) x = rng() % 3 == 0;
        windows.emplace_back(w * 16000, active);
        assignment.push_back({int(rng() % clusters), int(rng() % clusters), int(rng() % clusters)});
    }
    const std::uint64_t frames = grid.frames_of(kWindows * 16000 + 144000);
    timed(state, [&] {
        const auto go_on = [] { return true; };
        const auto count = speaker_count(windows, kLocal, grid, frames, go_on);
        const auto active = binarise(windows, kLocal, assignment, grid, *count, go_on);
        benchmark::DoNotOptimize(speaker_turns(*active, grid, double(frames * grid.step) / grid.sample_rate, go_on));
    });
}

// Ten hours of words (100,000 segments of four) given speakers from turns of `speakers` speakers.
void project(benchmark::State& state) {
    const auto speakers = static_cast<std::size_t>(state.range(0));
    std::mt19937 rng(7);
    std::vector<SpeakerTurn> turns;
    for (double t = 0; t < 36000; t += 2) turns.push_back({static_cast<std::uint32_t>(rng() % speakers), t, t + 1.5});
    std::vector<std::string> labels;
    for (std::size_t s = 0; s < speakers; ++s) labels.push_back(fmt::format("SPEAKER_{:02}", s));
    std::vector<vestral::config::Segment> segments;
    for (std::size_t i = 0; i < 100000; ++i) {
        vestral::config::Segment s;
        s.start = float(i) * 0.36f;
        for (int w = 0; w < 4; ++w) s.words.push_back({"word", s.start + 0.09f * float(w), s.start + 0.09f * float(w + 1)});
        s.end = s.words.back().end;
        s.text = "word word word word";
        segments.push_back(std::move(s));
    }
    timed(state, [&] { benchmark::DoNotOptimize(assign_speakers(segments, turns, labels)); });
}

// A labelling model's minute-long invocations, each of `speakers` speakers with labels no other
// invocation gives and no embedding: each becomes a speaker of its own.
std::vector<InvocationSpeaker> invocations(std::size_t per_invocation, bool embedded) {
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<InvocationSpeaker> heard;
    for (std::size_t i = 0; i < 720; ++i) {
        std::vector<float> minute(kDim);
        for (float& x : minute) x = g(rng);
        for (std::size_t k = 0; k < per_invocation; ++k) {
            const double at = double(i) * 60 + double(k) * 60 / double(per_invocation);
            std::optional<std::vector<float>> voice;
            if (embedded) {
                voice = minute;
                for (float& x : *voice) x += 0.01f * g(rng);
            }
            heard.push_back({i, fmt::format("SPEAKER_{:02}", i * per_invocation + k), {{at, at + 0.5}}, 0.5, std::move(voice)});
        }
    }
    return heard;
}

void native_link(benchmark::State& state, bool embedded) {
    const std::vector<InvocationSpeaker> heard = invocations(static_cast<std::size_t>(state.range(0)), embedded);
    timed(state, [&] { benchmark::DoNotOptimize(link_invocation_speakers(heard, kThreshold, [] { return true; })); });
}

void native_heard(benchmark::State& state) {
    const auto per_invocation = static_cast<std::size_t>(state.range(0));
    std::vector<vestral::config::Segment> segments;
    for (const InvocationSpeaker& h : invocations(per_invocation, false)) {
        vestral::config::Segment s;
        s.start = float(h.spans.front().first);
        s.end = float(h.spans.front().second);
        s.speaker_label = h.label;
        segments.push_back(std::move(s));
    }
    const std::vector<std::size_t> per(720, per_invocation);
    timed(state, [&] { benchmark::DoNotOptimize(invocation_speakers(segments, per)); });
}

// pyannote's geometry: 10 s windows 1 s apart of 589 frames, 3 local speakers, 2 at once.
class ThirdsSegmenter final : public vestral::registry::SpeakerSegmenter {
public:
    ThirdsSegmenter() {
        g_.window_samples = 160000;
        g_.step_samples = 16000;
        g_.frames = 589;
        g_.frame_step = 270;
        g_.receptive_field = 991;
        g_.speakers = 3;
        g_.speakers_per_frame = 2;
        g_.batch_windows = 32;
    }
    const vestral::registry::SegmenterGeometry& geometry() const override { return g_; }
    // Each window's frames in thirds, local speaker k alone in the k-th (classes 1, 2, 3 of 7).
    std::expected<std::vector<float>, vestral::registry::SpeakerSegmenterError> segment(std::span<const float> windows) override {
        std::vector<float> out;
        for (std::size_t w = 0; w * g_.window_samples < windows.size(); ++w) {
            for (std::size_t f = 0; f < g_.frames; ++f) {
                for (std::size_t c = 0; c < 7; ++c) out.push_back(c == 1 + f * 3 / g_.frames ? 0.0f : -10.0f);
            }
        }
        return out;
    }
    void release() override {}
    std::uint64_t kept_runtimes() const override { return 1; }

private:
    vestral::registry::SegmenterGeometry g_;
};

// One of five voices in turn, each 256 values around its own mean.
class FiveVoices final : public vestral::registry::SpeakerEmbedder {
public:
    std::expected<std::vector<float>, vestral::speaker_packs::SpeakerEmbeddingError> embed(std::span<const float>, std::uint32_t) override {
        std::normal_distribution<float> g(0.0f, 1.0f);
        std::vector<float> v(kDim);
        for (std::size_t d = 0; d < kDim; ++d) v[d] = float((d + calls_ % 5) % 5) + 0.3f * g(rng_);
        ++calls_;
        return v;
    }
    void release() override {}
    std::uint64_t kept_runtimes() const override { return 1; }

private:
    std::mt19937 rng_{7};
    std::size_t calls_ = 0;
};

void diarize_hours(benchmark::State& state) {
    const auto samples = static_cast<std::uint64_t>(state.range(0)) * 3600 * 16000;
    double peak_mb = 0;
    timed(state, [&] {
        ThirdsSegmenter segmenter;
        FiveVoices embedder;
        DiarizeRun run;
        run.audio = [&](std::uint64_t first, std::uint64_t last) -> std::expected<std::vector<float>, std::string> {
            return std::vector<float>(std::min(last, samples) - std::min(first, samples), 0.1f);
        };
        run.expected_samples = samples;
        run.calibration.clustering_threshold = kThreshold;
        const std::size_t before = g_heap;
        g_heap_peak = before;
        benchmark::DoNotOptimize(diarize(segmenter, embedder, run));
        peak_mb = double(g_heap_peak - before) / 1e6;
    });
    state.counters["peak_mb"] = peak_mb;
}

BENCHMARK(diarize_hours)->Name("diarize")->ArgName("hours")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(native_link, plain, false)->Name("native_link")->ArgName("speakers")->Arg(2)->Arg(60)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(native_link, embedded, true)->Name("native_embedded")->ArgName("speakers")->Arg(2)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(native_heard)->ArgName("speakers")->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(carry)->ArgName("clusters")->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(project)->ArgName("speakers")->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
