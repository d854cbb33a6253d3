#include "snapshot_parts.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fixture_pack.h"
#include "models/whisper/executor/request_path.h"
#include "models/whisper/runtime/runner_options.h"
#include "shared/median.h"
#include "shared/scratch_path.h"
#include "shared/thread_counts.h"

namespace bench {

using namespace vestral;
using namespace vestral::models::whisper;
namespace {

using Clock = std::chrono::steady_clock;

template <class Work>
double seconds_of(Work&& work) {
    const auto start = Clock::now();
    if (!work()) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The live bench's 8.8 s clip as a live snapshot takes it, on the calling thread (mel, prelude,
// encoder, decode with the language detected, the release after it), beside what the snapshot would
// spend without the language rows (a step's whole vocabulary after the start of transcript), and the
// parts of it that building and placing the cross-attention write graph and the one-token step graph
// take: a snapshot's release drops both, so each snapshot builds them again.
void snapshot_parts(benchmark::State& state) {
    ::setenv("VESTRAL_GGML_CPU_THREADS", std::to_string(state.range(0)).c_str(), 1);
    const auto path = scratch_path("whisper-snapshot.vstr");
    // Gone on every return, a failed one too: the next repetition imports the pack afresh.
    struct RemovedAtEnd {
        const std::filesystem::path& path;
        ~RemovedAtEnd() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    } scratch{path};
    if (!import_fixture_pack(path)) return state.SkipWithError("tiny-whisper fixture not found or import failed");
    auto pack = load_whisper_pack(path);
    if (!pack) return state.SkipWithError(pack.error().c_str());
    auto runtime = materialize_whisper_runtime(*pack);
    if (!runtime) return state.SkipWithError(runtime.error().to_string().c_str());
    // As the executor has them on the CPU: weights read in place from the pack's mapping.
    auto decoder = WhisperPersistentDecoder::build(runtime->binding.decoder, DecoderMaterializationSeam(runtime->decoder),
                                                   runtime->metadata.encoder_context_length,
                                                   whisper_runner_options(ggml_runtime::GraphBackendKind::Cpu), {&pack->source, true});
    if (!decoder) return state.SkipWithError(decoder.error().to_string().c_str());
    const std::vector<float> samples = fixture_clip("s5_joined_10s.wav");
    if (samples.empty()) return state.SkipWithError("fixture clip could not be decoded");
    const audio::AudioBuffer audio{audio::AudioSamples::shared(std::vector<float>(samples)), 16000, 1};
    WhisperRequestOptions options;
    options.duration_seconds = static_cast<float>(samples.size()) / 16000.0f;
    WhisperEncoderSession session;
    WhisperEncoderOutput encoded;
    const std::uint32_t sot = runtime->tokenizer.sot_id.value_or(0);
    auto snapshot = [&] {
        auto text = run_whisper_request_path(*runtime, audio, session, *decoder, options, &encoded);
        return text && decoder->release_transient_working_set();
    };
    auto whole_vocabulary = [&] {
        auto step = decoder->step(std::span(&sot, 1), 0);
        return step && pick_whisper_language(runtime->tokenizer, step->logits);
    };
    auto language_rows = [&] { return detect_whisper_language(*decoder, runtime->tokenizer).has_value(); };
    auto write_prepared = [&] { return decoder->prepare_cross_cache().has_value(); };
    auto one_token_step = [&] { return decoder->reusable_step(sot, 0).has_value(); };
    if (!snapshot()) return state.SkipWithError("snapshot decode failed");
    std::vector<double> snapshots, whole, rows, prepared, token_built, token_kept;
    std::uint64_t snapshot_builds = 0;
    for (auto _ : state) {
        const std::uint64_t before = decoder->token_graph_builds();
        snapshots.push_back(seconds_of(snapshot));
        snapshot_builds += decoder->token_graph_builds() - before;
        whole.push_back(seconds_of(whole_vocabulary));
        rows.push_back(seconds_of(language_rows));
        prepared.push_back(seconds_of(write_prepared));
        // The prepared graph runs, as a snapshot's would: the next one is built afresh.
        if (!decoder->populate_cross_cache(encoded.values) || !decoder->release_transient_working_set()) {
            return state.SkipWithError("cross-attention write failed");
        }
        // After the release the first step builds and places its graph, the second reuses it: their
        // difference is what the rebuild costs.
        const std::uint64_t builds = decoder->token_graph_builds();
        token_built.push_back(seconds_of(one_token_step));
        token_kept.push_back(seconds_of(one_token_step));
        if (decoder->token_graph_builds() != builds + 1 || !decoder->release_transient_working_set()) {
            return state.SkipWithError("the one-token graph was not built once after the release");
        }
        for (const auto* v : {&snapshots, &whole, &rows, &prepared, &token_built, &token_kept}) {
            if (v->back() < 0) return state.SkipWithError("a part of the snapshot failed");
        }
    }
    const double snapshot_s = median(snapshots);
    state.counters["snapshot_ms"] = snapshot_s * 1e3;
    state.counters["whole_vocabulary_us"] = median(whole) * 1e6;
    state.counters["language_rows_us"] = median(rows) * 1e6;
    state.counters["language_rows_saved_share"] = (median(whole) - median(rows)) / snapshot_s;
    state.counters["write_prepare_us"] = median(prepared) * 1e6;
    state.counters["write_prepare_share"] = median(prepared) / snapshot_s;
    const double token_graph_s = median(token_built) - median(token_kept);
    state.counters["token_graph_build_us"] = token_graph_s * 1e6;
    state.counters["token_graph_build_share"] = token_graph_s / snapshot_s;
    state.counters["token_graph_builds_per_snapshot"] = static_cast<double>(snapshot_builds) / static_cast<double>(snapshots.size());
    ::unsetenv("VESTRAL_GGML_CPU_THREADS");
}

}  // namespace

void register_snapshot_parts_benchmarks(bool smoke) {
    const std::vector<int> counts = smoke ? std::vector<int>{1} : thread_counts({1, 4});
    auto* b = benchmark::RegisterBenchmark("snapshot_parts", snapshot_parts);
    for (int n : counts) b->Arg(n);
    b->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(smoke ? 2 : 30);
}

}  // namespace bench
