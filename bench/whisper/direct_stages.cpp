/*
 * Loads a Whisper pack once, then times a clip through mel, prelude, encoder and decode, each
 * stage working on what the earlier ones produced. Opening builds the decoder over the
 * materialised pack, and later runs share that decoder, the prelude runtime and the encoder
 * session. Both steps stop at the first failure and return its text, so a failed run yields no
 * partial timings.
 */
#include "direct_stages.h"

#include <chrono>
#include <optional>

#include "models/whisper/encoder/encoder_prelude.h"
#include "models/whisper/encoder/encoder_session.h"
#include "models/whisper/frontend/mel_seam.h"
#include "models/whisper/executor/unified_run.h"
#include "models/whisper/runtime/runner_options.h"

namespace bench {

using namespace vestral;
using namespace vestral::models::whisper;

// Members are destroyed in reverse order, so the decoder goes before the runtime and pack it was
// built with. pack_weights() hands out the address of pack.source, so a State must stay in place
// once that has been called.
struct DirectStages::State {
    LoadedWhisperPack pack;
    MaterializedWhisperRuntime runtime;
    CachedPreludeRuntime prelude;
    WhisperEncoderSession session;
    std::optional<WhisperPersistentDecoder> decoder;
    // As the executor has them on the CPU: weights read in place from the pack's mapping, f16 ones included.
    WhisperPackWeights pack_weights() const { return {&pack.source, true}; }
};

DirectStages::DirectStages(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A move passes on the pointer alone, so the State keeps its address. Defaulted here because
// destroying the unique_ptr needs State complete, and the header only declares it.
DirectStages::DirectStages(DirectStages&&) noexcept = default;
DirectStages::~DirectStages() = default;

std::expected<DirectStages, std::string> DirectStages::open(const std::filesystem::path& pack) {
    auto loaded = load_whisper_pack(pack);
    if (!loaded) return std::unexpected("pack load failed: " + loaded.error());
    auto runtime = materialize_whisper_runtime(*loaded);
    if (!runtime) return std::unexpected("materialisation failed: " + runtime.error().to_string());
    // The decoder starts empty: it is built next from the runtime and pack at their final heap
    // address, the locals having been moved from.
    auto state = std::make_unique<State>(State{std::move(*loaded), std::move(*runtime), {}, {}, std::nullopt});
    auto decoder = WhisperPersistentDecoder::build(state->runtime.binding.decoder, DecoderMaterializationSeam(state->runtime.decoder),
                                                   state->runtime.metadata.encoder_context_length,
                                                   whisper_runner_options(ggml_runtime::GraphBackendKind::Cpu),
                                                   state->pack_weights());
    if (!decoder) return std::unexpected("decoder build failed: " + decoder.error().to_string());
    state->decoder.emplace(std::move(*decoder));
    return DirectStages(std::move(state));
}

std::expected<StageSeconds, std::string> DirectStages::run(const audio::AudioBuffer& audio) {
    using clock = std::chrono::steady_clock;
    const auto seconds = [](clock::time_point from, clock::time_point to) { return std::chrono::duration<double>(to - from).count(); };
    State& s = *state_;
    const auto a = clock::now();
    // On the threads the request's graphs take, as the kernel's path runs it.
    auto mel = whisper_mel_feature_input(s.runtime.metadata, audio,
                                         whisper_runner_options(ggml_runtime::GraphBackendKind::Cpu).cpu_threads.value_or(1));
    if (!mel) return std::unexpected(mel.error().to_string());
    const auto b = clock::now();
    // Working out the spec counts towards the prelude time, as planning counts towards the encoder
    // time below.
    auto spec = whisper_prelude_spec(s.runtime, *mel);
    if (!spec) return std::unexpected(spec.error().to_string());
    auto prelude = build_whisper_encoder_prelude(s.prelude, s.runtime.encoder, *spec, *mel, ggml_runtime::GraphBackendKind::Cpu);
    if (!prelude) return std::unexpected(prelude.error().to_string());
    const auto c = clock::now();
    auto plan = run_whisper_encoder_plan(WhisperTracer{}, s.runtime, prelude->projected_frames, prelude->hidden);
    if (!plan) return std::unexpected(plan.error().to_string());
    auto encoded = run_whisper_encoder_session(WhisperTracer{}, s.session,
                                               {s.runtime.metadata.encoder_head_count, s.runtime.encoder, *plan, prelude->values,
                                                ggml_runtime::GraphBackendKind::Cpu, s.pack_weights()});
    if (!encoded) return std::unexpected(encoded.error().to_string());
    const auto e = clock::now();
    WhisperRequestOptions options;
    options.language = "en";
    auto text = run_whisper_unified_runtime(WhisperTracer{}, s.runtime, *s.decoder, *encoded, options);
    if (!text) return std::unexpected(text.error().to_string());
    (void)s.decoder->release_transient_working_set();  // as the owners do after each job
    // Read after the release, so decode time includes giving back the working set.
    const auto f = clock::now();
    // Neighbouring stages share a clock reading, so total() equals f - a without gaps: readings at
    // 0, 0.02, 0.05, 0.25 and 0.65 s give 0.02, 0.03, 0.20 and 0.40, together 0.65.
    return StageSeconds{seconds(a, b), seconds(b, c), seconds(c, e), seconds(e, f), text->tokens.size()};
}

}  // namespace bench
