/*
 * Makes speaker labels that a model gave within single invocations hold for a whole transcript.
 * attribute_native_speakers collects the speakers of each invocation, lets embed_speakers attach
 * voice embeddings when an embedder is given, links the speakers, writes the linked labels into
 * the segments and hands over to name_speakers. The embedder is chosen beforehand by
 * native_speakers, and without one the linking still runs, only with no embeddings to go by. The
 * remaining functions tell whether a pack, or the kernel as it stands, can provide speakers.
 */
#include "native_speakers.h"

#include <algorithm>
#include <array>

#include "arch/builtin_inventory.h"
#include "diarization/clean_speech.h"
#include "diarization/clustering.h"
#include "diarization/diarize.h"
#include "diarization/embedder_calibration.h"
#include "diarization/native_speakers.h"
#include "execution/native_execution_scope.h"
#include "kernel_limits.h"
#include "transcription_jobs.h"
#include "transcription_run.h"
#include "windowed_audio.h"

namespace vestral::kernel {
namespace {

constexpr std::array<std::string_view, 2> kLabellingFamilies = {"moss-transcribe-diarize", "cohere-transcribe"};

// The embedding of each invocation speaker's segments heard long enough, one invocation's audio
// read at a time; a stretch the embedder finds too short gives none.
std::expected<void, DiarizationFailure> embed_speakers(std::vector<diarization::InvocationSpeaker>& speakers, registry::SpeakerEmbedder& embedder,
                                                       const InstalledSpeakerPack& pack, const DiarizationRun& run) {
    auto audio = WindowedAudio::open(run.media, run.max_seconds, run.cancel);
    if (!audio) return std::unexpected(DiarizationFailure{400, std::move(audio.error())});
    constexpr double kRate = kDecodeSampleRate;
    // Expects the speakers of one invocation to be adjacent and each to have at least one span.
    // There is no step here because the inner loop moves first on, once per speech returned.
    for (std::size_t first = 0; first < speakers.size();) {
        std::size_t end = first;
        // Grows to cover every span of the invocation: spans 12-15, 10-11 and 20-24 give one read
        // from 10 to 24 seconds.
        double from = speakers[first].spans.front().first, to = from;
        for (; end < speakers.size() && speakers[end].invocation == speakers[first].invocation; ++end) {
            for (const auto& [start, stop] : speakers[end].spans) {
                from = std::min(from, start);
                to = std::max(to, stop);
            }
        }
        auto samples = audio->read(from, to);
        if (!samples) return std::unexpected(DiarizationFailure{400, std::move(samples.error())});
        // The samples begin at from and not at the start of the file, so from goes along to place
        // the spans in them. The result must hold one entry per speaker in the same order, since
        // the loop below pairs them by position.
        const std::vector<std::vector<float>> speeches =
            diarization::invocation_speech(*samples, from, kRate, std::span(speakers).subspan(first, end - first));
        for (const std::vector<float>& speech : speeches) {
            // Advanced before any continue, so a skipped speaker still counts and the next speech
            // meets its own speaker.
            const std::size_t s = first++;
            // A long file has hundreds of these: its transcription's pause holds between them.
            if (!wait_while_paused(run.job_id, run.cancel)) return std::unexpected(canceled_diarization());
            if (static_cast<double>(speech.size()) < diarization::kMinEmbeddingSeconds * kRate) continue;
            auto embedding = embedder.embed(speech, kDecodeSampleRate);
            using K = speaker_packs::SpeakerEmbeddingError::Kind;
            // The embedder may want more audio than the minimum above; such a speaker is passed
            // over like a short one, while any other error ends the whole run.
            if (!embedding && embedding.error().kind == K::AudioTooShort) continue;
            if (!embedding && embedding.error().kind == K::Canceled) return std::unexpected(canceled_diarization());
            if (!embedding) return std::unexpected(DiarizationFailure{embedding.error().kind == K::ModelUnavailable ? 503u : 500u, embedding.error().to_string()});
            // Left in, it would link no one, and a paired device's run never compares it to a voice.
            if (!diarization::all_finite(*embedding)) {
                return std::unexpected(not_finite_embedding(pack, diarization::voice_heard_at(speakers[s].spans.front().first)));
            }
            speakers[s].embedding = std::move(*embedding);
        }
    }
    return {};
}

}  // namespace

bool labels_speakers(const registry::VerifiedPack& pack) {
    const auto* asr = std::get_if<registry::ModelIdentity::Asr>(&pack.identity.kind);
    if (asr == nullptr) return false;
    // A pack that is not for speech recognition, or whose architecture has no built-in descriptor,
    // counts as not labelling.
    const arch::BuiltinArchitectureDescriptor* descriptor = arch::find_builtin_descriptor(asr->model_architecture);
    return descriptor != nullptr && std::ranges::find(kLabellingFamilies, descriptor->model_family) != kLabellingFamilies.end();
}

bool diarization_supported(const KernelState& state) {
    // Read once, so that the null tests and the use below look at the same model.
    const auto bound = state.model->current();
    return diarization_packs(state).has_value() || (bound && bound->model && labels_speakers(*bound->model));
}

NativeSpeakers native_speakers(const KernelState& state) {
    if (!state.home) return {};
    // The preferred embedder's id goes into the listing, and the front entry is the one used. With
    // no home or nothing installed the result is empty, which is not an error.
    auto embedders = installed_embedders(*state.home, preferred_voice_id_embedder(state.home));
    if (embedders.empty()) return {};
    return {std::move(embedders.front())};
}

std::expected<void, DiarizationFailure> attribute_native_speakers(FinishedTranscript& t, const NativeSpeakers& with, const KernelState& state,
                                                                  const DiarizationRun& run, const SpeakerNaming& naming) {
    diarization::HeardSpeakers heard = diarization::invocation_speakers(t.segments, t.invocation_segments);
    // Stays 0 when the block below is skipped; no speaker has been given an embedding then.
    double threshold = 0;
    if (with.embedder && !heard.speakers.empty()) {
        // The services are needed for embedding only, so a run without an embedder goes on without
        // them.
        if (!state.services) return std::unexpected(DiarizationFailure{503, "speaker embedding needs the kernel's native execution services, which are unavailable"});
        // The guards and the request scope live until the end of this block, so they cover both
        // loading the embedder and running it.
        ggml_runtime::JobCancelTokenGuard cancel_guard(run.cancel);
        ggml_runtime::JobCpuThreadsGuard threads(run.inference_threads);
        auto scope = execution::capture_and_enter_request_scope(*state.services);
        auto embedder = state.speaker_models->embedder(*with.embedder);
        if (!embedder) return std::unexpected(DiarizationFailure{503, embedder.error().to_string()});
        auto embedded = embed_speakers(heard.speakers, **embedder, *with.embedder, run);
        // Reported before the outcome is looked at, so the idle unload delay is also passed on
        // after a failed or canceled run.
        state.speaker_models->used(*with.embedder, idle_unload_delay(state.home));
        // Comes before the embedding error, so a canceled run is told as canceled even if the
        // cancel surfaced as some other failure.
        if (ggml_runtime::cancel_requested(run.cancel)) return std::unexpected(canceled_diarization());
        if (!embedded) return std::unexpected(std::move(embedded.error()));
        // The threshold goes with the embedder's architecture, so it must come from the same pack
        // that made the embeddings.
        threshold = diarization::calibration_of(with.embedder->architecture).clustering_threshold;
    }
    // The callback returns true to carry on; an empty result is taken as a cancel. Only
    // heard.speakers is moved from, and heard.of_segment is still read below.
    const auto linked =
        diarization::link_invocation_speakers(std::move(heard.speakers), threshold, [&] { return !ggml_runtime::cancel_requested(run.cancel); });
    if (!linked) return std::unexpected(canceled_diarization());
    for (std::size_t s = 0; s < t.segments.size(); ++s) {
        // A negative index marks a segment with no heard speaker; its speaker fields are left as
        // they were.
        if (heard.of_segment[s] < 0) continue;
        // labels is indexed by a speaker's place in heard.speakers before linking: a segment with
        // index 2 takes labels[2], and linked speakers are expected to share a label there.
        t.segments[s].speaker = t.segments[s].speaker_label = linked->labels[static_cast<std::size_t>(heard.of_segment[s])];
    }
    return name_speakers(t, linked->speakers, with.embedder ? &*with.embedder : nullptr, state, naming);
}

}  // namespace vestral::kernel
