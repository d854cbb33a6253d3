/*
 * Works out who speaks in a media file and writes the speakers into a finished transcript. The
 * packs chosen by diarization_packs go into diarize_media, whose result goes to
 * attribute_speakers, which labels the segments and then calls name_speakers to match the voices.
 * The two models come from state.speaker_models, and each return after one was obtained first
 * marks it as used. Failures come back as a status with a text, and a canceled run as 409. With a
 * job id, progress is reported under three stage names.
 */
#include "diarized_transcription.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>

#include "common/log_redaction.h"
#include "diarization/speaker_matching.h"
#include "diarization/word_speakers.h"
#include "execution/native_execution_scope.h"
#include "kernel_limits.h"
#include "subtitle_cues.h"
#include "transcription_jobs.h"
#include "transcription_run.h"
#include "voice_id/store.h"
#include "windowed_audio.h"

namespace vestral::kernel {
namespace {

constexpr std::string_view kDiarizeStage = "diarize";
constexpr std::string_view kProjectStage = "project";
constexpr std::string_view kIdentifyStage = "identify_speakers";

// A run without a job id reports nothing, so callers need not test for one.
void report(const std::optional<std::string>& job_id, std::string_view stage, std::uint64_t done, std::uint64_t total) {
    if (job_id) transcription_jobs().report_stage(*job_id, std::string(stage), done, total);
}

// The switch has no default, so a compiler that warns about unhandled enum values can point out a
// newly added kind. BackendFailed leaves the switch for the 500 below it.
DiarizationFailure failure_of(const diarization::DiarizeError& e, const InstalledSpeakerPack& embedder) {
    using K = diarization::DiarizeError::Kind;
    switch (e.kind) {
        case K::Canceled: return canceled_diarization();
        case K::Audio: return {400, e.text};
        case K::ModelUnavailable: return {503, e.text};
        case K::NotFinite: return not_finite_embedding(embedder, e.text);
        case K::BackendFailed: break;
    }
    return {500, e.text};
}

}  // namespace

DiarizationFailure canceled_diarization() { return {409, std::string(kCanceledText)}; }

DiarizationFailure not_finite_embedding(const InstalledSpeakerPack& embedder, const std::string& voice) {
    return {500, damaged_embedder_text(embedder, "the embedding of " + voice + " holds values that are not finite numbers")};
}

// At least one flag must be true, or the sentence ends after "install". With both true the two
// pack texts are joined by "and"; with one true that text stands alone.
std::string missing_diarization_packs_text(bool segmenter_missing, bool embedder_missing) {
    std::string install;
    if (segmenter_missing) install = kStandardSegmenterPack;
    if (segmenter_missing && embedder_missing) install += " and ";
    if (embedder_missing) install += kEmbedderPacksToInstall;
    return "diarization is not supported without a speaker-segmentation and a speaker-embedding pack: install " + install;
}

// Without a home directory both kinds count as missing. The first entry of each list is taken, so
// both lists must be known to hold something before front() is called.
std::expected<DiarizationPacks, std::string> diarization_packs(const KernelState& state) {
    if (!state.home) return std::unexpected(missing_diarization_packs_text(true, true));
    auto segmenters = installed_segmenters(*state.home, preferred_voice_id_segmenter(state.home));
    auto embedders = installed_embedders(*state.home, preferred_voice_id_embedder(state.home));
    if (segmenters.empty() || embedders.empty()) return std::unexpected(missing_diarization_packs_text(segmenters.empty(), embedders.empty()));
    return DiarizationPacks{std::move(segmenters.front()), std::move(embedders.front())};
}

std::expected<diarization::Diarization, DiarizationFailure> diarize_media(const KernelState& state, const DiarizationPacks& packs,
                                                                          const DiarizationRun& run) {
    if (!state.services) return std::unexpected(DiarizationFailure{503, "diarization needs the kernel's native execution services, which are unavailable"});
    // The two guards and the scope are locals, held until the function returns, so they cover
    // opening the audio, loading the models and the whole walk.
    ggml_runtime::JobCancelTokenGuard cancel_guard(run.cancel);
    ggml_runtime::JobCpuThreadsGuard threads(run.inference_threads);
    auto scope = execution::capture_and_enter_request_scope(*state.services);
    auto audio = WindowedAudio::open(run.media, run.max_seconds, run.cancel);
    if (!audio) return std::unexpected(DiarizationFailure{400, std::move(audio.error())});
    // Sent as 0 of 0 because the number of windows is not known yet; the walk's progress callback
    // supplies the real counts.
    report(run.job_id, kDiarizeStage, 0, 0);
    const std::optional<std::chrono::seconds> idle = idle_unload_delay(state.home);
    auto segmenter = state.speaker_models->segmenter(packs.segmenter);
    if (!segmenter) return std::unexpected(DiarizationFailure{503, std::move(segmenter.error().text)});
    auto embedder = state.speaker_models->embedder(packs.embedder);
    if (!embedder) {
        // The segmenter was already obtained, so it is marked as used here too, although nothing
        // ran on it.
        state.speaker_models->used(packs.segmenter, idle);
        return std::unexpected(DiarizationFailure{503, embedder.error().to_string()});
    }
    const double rate = (*segmenter)->geometry().sample_rate;
    diarization::DiarizeRun walk;
    // The walk counts in samples at the segmenter's rate, while the audio is read by seconds: at
    // 16000 Hz, samples 16000 to 48000 become 1.0 to 3.0 s. The callbacks capture locals by
    // reference, so the walk must not outlive this function.
    walk.audio = [&](std::uint64_t first, std::uint64_t last) { return audio->read(double(first) / rate, double(last) / rate); };
    // Taken from the declared length and rounded down, so it is an expectation and not a measured
    // count: 2.5 s at 16000 Hz gives 40000.
    walk.expected_samples = static_cast<std::uint64_t>(audio->declared_seconds() * rate);
    walk.calibration = diarization::calibration_of(packs.embedder.architecture);
    walk.progress = [&](std::uint64_t done, std::uint64_t total) {
        report(run.job_id, kDiarizeStage, done, total);
        return wait_while_paused(run.job_id, run.cancel);
    };
    walk.keep_going = [&] { return !ggml_runtime::cancel_requested(run.cancel); };
    auto found = diarization::diarize(**segmenter, **embedder, walk);
    // Both models are marked before the outcome is looked at, so success, failure and cancel all
    // pass through here.
    state.speaker_models->used(packs.segmenter, idle);
    state.speaker_models->used(packs.embedder, idle);
    // Tested before the result: a canceled run answers 409 even if the walk finished or failed
    // with another error.
    if (ggml_runtime::cancel_requested(run.cancel)) return std::unexpected(canceled_diarization());
    if (!found) return std::unexpected(failure_of(found.error(), packs.embedder));
    return std::move(*found);
}

// The transcript is changed in place, and a cancel noticed at the end is refused after the names
// and cues were written. On an error the caller must not use the transcript as finished.
std::expected<void, DiarizationFailure> name_speakers(FinishedTranscript& t, std::span<const diarization::SpeakerEvidence> speakers,
                                                     const InstalledSpeakerPack* embedder, const KernelState& state, const SpeakerNaming& run) {
    report(run.job_id, kIdentifyStage, 0, 1);
    diarization::Identification id = diarization::unidentified_without_embedder(speakers);
    // Tested before the embedder, so the library is not opened for a paired device. The list still
    // gets one empty entry per speaker, because the loop below indexes it by speaker.
    if (run.for_paired_device) {
        // What the library would say of its voices (who, that no one, that it is empty) stays here.
        id = {std::vector<std::optional<voice_id::PersonSignature>>(speakers.size()), {}};
    } else if (embedder) {
        using K = diarization::IdentifyError::Kind;
        const diarization::EmbedderCalibration c = diarization::calibration_of(embedder->architecture);
        const diarization::MatchRules rules{c.match_similarity, c.match_margin};
        const auto keep_going = [&] { return !ggml_runtime::cancel_requested(run.cancel); };
        // Dereferences the home directory, so a caller that passes an embedder must have one set;
        // packs from diarization_packs guarantee that.
        auto matched = diarization::identify_in_library(voice_id::VoiceIdStore(*state.home), embedder->id, speakers, rules, keep_going);
        // A library that cannot be read names nobody: the transcript it would have named is kept.
        const bool unread = !matched && matched.error().kind == K::LibraryUnreadable;
        if (unread) {
            log_redaction::write_log_line("vestral: speakers left unnamed: " + matched.error().detail);
            // Matching again with an empty set of voices still yields a result for the speakers.
            // This second attempt can fail as well, so the two error checks come after it.
            matched = diarization::identify_speakers(speakers, {}, rules, keep_going);
        }
        if (!matched && matched.error().kind == K::NotFinite) return std::unexpected(not_finite_embedding(*embedder, matched.error().detail + "'s voice"));
        if (!matched) return std::unexpected(canceled_diarization());
        id = std::move(*matched);
        // Unread is not empty: the user is not told to enrol persons the library may well hold.
        if (unread) {
            for (auto& u : id.unnamed) u.library_empty.reset();
        }
    }
    // A segment looks its label up instead of going through every speaker: a long file of many
    // speakers has many segments.
    std::unordered_map<std::string_view, const voice_id::PersonSignature*> person_of;
    // The map owns nothing: its keys view the labels in speakers and its values point into
    // id.persons, so neither may change until the segments are done.
    for (std::size_t s = 0; s < speakers.size(); ++s) {
        if (id.persons[s]) person_of[speakers[s].label] = &*id.persons[s];
    }
    for (auto& segment : t.segments) {
        // A segment without a label is left alone, and one whose speaker matched nobody keeps its
        // label but gets no person.
        if (!segment.speaker_label) continue;
        if (const auto it = person_of.find(*segment.speaker_label); it != person_of.end()) {
            segment.speaker_person_id = it->second->person_id;
            segment.speaker_snapshot_label = it->second->display_name;
        }
    }
    t.unnamed_speakers = id.unnamed;
    t.diarized = true;
    report(run.job_id, kIdentifyStage, 1, 1);
    // The cues follow the segments, which may have been split since they were first cut. With no
    // timeline quality, or an approximate one, the existing cues stay.
    if (t.timeline_quality && *t.timeline_quality != history::TimelineQuality::NativeApproximate) {
        t.subtitle_cues = subtitle_cues(t.segments, t.duration_seconds);
    }
    // A client that left while its speakers were named gets nothing recorded.
    if (ggml_runtime::cancel_requested(run.cancel)) return std::unexpected(canceled_diarization());
    return {};
}

std::expected<void, DiarizationFailure> attribute_speakers(FinishedTranscript& t, const diarization::Diarization& speakers, const DiarizationPacks& packs,
                                                          const KernelState& state, const SpeakerNaming& run) {
    report(run.job_id, kProjectStage, 0, 1);
    // Must run before the naming, which finds each segment's person through the label set here.
    t.segments = diarization::assign_speakers(std::move(t.segments), speakers.turns, speakers.labels());
    report(run.job_id, kProjectStage, 1, 1);
    return name_speakers(t, speakers.speakers, &packs.embedder, state, run);
}

}  // namespace vestral::kernel
