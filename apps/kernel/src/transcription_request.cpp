#include "transcription_request.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "ascii_words.h"
#include "common/log_redaction.h"
#include "config/transcript.h"
#include "diarized_transcription.h"
#include "history_recording.h"
#include "kernel_limits.h"
#include "media_decode.h"
#include "native_speakers.h"
#include "precise_timeline.h"
#include "transcript_timeline.h"
#include "transcription_jobs.h"
#include "transcription_run.h"

namespace vestral::kernel {
namespace {

// Files the run in the job table for its lifetime, when the client named it.
class FiledJob {
public:
    FiledJob(const std::optional<std::string>& id, ggml_runtime::JobCancelToken cancel, std::optional<std::string> device) {
        if (!id) return;
        key_ = TranscriptionJobs::key(device, *id);
        filed_ = transcription_jobs().begin(*id, std::move(cancel), std::move(device));
    }
    FiledJob(FiledJob&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)), filed_(other.filed_) {}
    FiledJob(const FiledJob&) = delete;
    ~FiledJob() {
        if (key_ && filed_) transcription_jobs().finish(*key_);
    }
    bool filed() const { return !key_ || filed_; }
    // What the run reports under.
    const std::optional<std::string>& key() const { return key_; }

private:
    std::optional<std::string> key_;
    bool filed_ = false;
};

// A transcription admitted by its request, as a job worker takes it up.
struct QueuedTranscription {
    const KernelState* state;
    BoundModel::Use use;
    FiledJob job;
    TranscriptionForm form;  // its file is a view into the request, which outlives the run
    MediaDecoder decoder;    // of that file, opened before it queued
    TranscriptionRun run;    // all but the samples
    // The timeline: the model's own times reliable or not, and what `timeline_precision` asks.
    bool reliable_timeline = false;
    bool words_asked = false;
    TimelinePrecision precision = TimelinePrecision::Off;
    std::optional<TimelineAligner> aligner;  // chosen before the run for `always`
    std::optional<DiarizationPacks> diarize_with;  // the packs of a diarized run
    std::optional<NativeSpeakers> native_speakers;  // of a diarized run whose model labels speakers
    bool for_paired_device = false;

    KernelResponse operator()();
    KernelResponse answer();
};

// Every run that got to a worker is logged, whether it succeeded or not.
KernelResponse QueuedTranscription::operator()() {
    KernelResponse reply = answer();
    state->runs->record(kTranscriptionRun, reply.status == 200);
    return reply;
}

KernelResponse QueuedTranscription::answer() {
    auto canceled = [] { return error_response(409, kCanceledText); };
    if (ggml_runtime::cancel_requested(run.cancel)) return canceled();
    const BoundPack* pack = use.pack_or_null();
    if (run.job_id) transcription_jobs().report(*run.job_id, "decoding", 0, 0);
    run.audio = [this](std::size_t max_samples) { return decoder.read(max_samples); };
    run.expected_seconds = decoder.declared_seconds();
    if (!run.inference_threads) run.inference_threads = preferred_inference_threads(state->home);
    if (!form.execution_target) run.execution_target = preferred_execution_target(state->home);
    const double max_seconds = static_cast<double>(max_media_duration(state->home).count());
    std::optional<diarization::Diarization> speakers;
    if (diarize_with) {
        auto found = diarize_media(*state, *diarize_with, {form.file.bytes, max_seconds, run.inference_threads, run.job_id, run.cancel});
        if (!found) return error_response(found.error().status, found.error().message);
        speakers = std::move(*found);
    }
    run.runs_model = [this] { use.runs(); };
    auto finished = run_transcription(*pack->model, run, state->services, *state->speech_gates);
    if (!finished) {
        const RunFailure& failure = finished.error();
        if (!failure.detail.empty()) log_redaction::write_log_line("vestral: transcription refused: " + failure.detail);
        return error_response(failure.refused ? 400 : failure.message == kCanceledText ? 409 : 500, failure.message);
    }
    const SpeakerNaming naming{run.job_id, run.cancel, for_paired_device};
    if (native_speakers) {
        auto attributed = attribute_native_speakers(*finished, *native_speakers, *state,
                                                    {form.file.bytes, max_seconds, run.inference_threads, run.job_id, run.cancel}, naming);
        if (!attributed) return error_response(attributed.error().status, attributed.error().message);
    }
    stamp_native_timeline(*finished, reliable_timeline);
    TimelineRun timeline{form.file.bytes, max_seconds, run.execution_target, run.inference_threads, words_asked, run.job_id, run.cancel};
    auto refined = apply_timeline_precision(*finished, precision, std::move(aligner), *state, timeline);
    // Canceled after its last window (or its client went away): nothing is recorded.
    if (ggml_runtime::cancel_requested(run.cancel)) return canceled();
    if (!refined) return error_response(refined.error().status, refined.error().message);
    if (speakers) {
        auto named = attribute_speakers(*finished, *speakers, *diarize_with, *state, naming);
        if (!named) return error_response(named.error().status, named.error().message);
    }
    if (!words_asked) {
        for (auto& segment : finished->segments) segment.words.clear();
    }

    if (run.job_id) transcription_jobs().report_stage(*run.job_id, "persist", 0, 1);
    RenderedTranscript rendered = render_transcript(*finished, form.response_format);
    KernelResponse reply{200, std::move(rendered.content_type), std::move(rendered.body), {}};
    if (finished->execution_device) reply.headers.emplace_back("X-Vestral-Execution-Device", *finished->execution_device);
    // The history is this computer's user's: a paired device keeps its own transcripts, and its
    // runs would push the user's entries out under the retention preference.
    if (state->home && !for_paired_device) {
        RecordedTranscript what{pack->model_id, form.file.name.empty() ? std::nullopt : std::optional(form.file.name),
                                form.response_format};
        if (auto entry = record_transcript(*state->home, *finished, what)) {
            reply.headers.emplace_back("X-Vestral-History-Id", entry->id);
            reply.headers.emplace_back("ETag", fmt::format("\"{}\"", entry->revision));
        }
    }
    return reply;
}

// OpenAI's clients ask for "whisper-1", the hosted API's one transcription model, unless told
// otherwise: it stands for whatever model is loaded.
constexpr std::string_view kHostedTranscriptionModel = "whisper-1";

bool names_bound_pack(const BoundPack& pack, std::string_view model) {
    return model == kHostedTranscriptionModel || model == pack.model_id || (!pack.pull.empty() && model == pack.pull);
}

constexpr std::string_view kNoModelText = "No recognition engine is loaded: the kernel was started with --no-model.";

}  // namespace

KernelResponse no_model_refusal() { return error_response(503, kNoModelText); }

std::expected<BoundModel::Use, ModelRefusal> use_named_model(const KernelState& state, std::string_view model) {
    auto use = state.model->use();
    if (!use) return std::unexpected(ModelRefusal{409, "server is busy: the default model is being switched"});
    const BoundPack* pack = use->pack_or_null();
    if (pack == nullptr) return std::unexpected(ModelRefusal{503, std::string(kNoModelText)});
    if (pack->refusal) return std::unexpected(ModelRefusal{503, *pack->refusal});
    if (!names_bound_pack(*pack, model)) {
        return std::unexpected(ModelRefusal{400, fmt::format("model '{}' is not loaded; this kernel serves '{}'", model, pack->model_id)});
    }
    return std::move(*use);
}

KernelResponse transcribe(const KernelState& state, const TranscriptionForm& form, std::optional<std::string> device) {
    auto already_running = [&] {
        return error_response(409, "a transcription with the id " + *form.transcription_id + " is already running");
    };
    if (form.transcription_id && transcription_jobs().filed(TranscriptionJobs::key(device, *form.transcription_id))) return already_running();
    // Taken first: how to diarize depends on the pack the run holds, which no switch then replaces.
    auto use = use_named_model(state, form.model);
    std::optional<DiarizationPacks> diarize_with;
    std::optional<NativeSpeakers> native;  // a model that labels speakers needs no segmenter
    if (form.diarize.value_or(false)) {
        if (const BoundPack* held = use ? use->pack_or_null() : nullptr; held && held->model && labels_speakers(*held->model)) {
            native = native_speakers(state);
        } else {
            auto packs = diarization_packs(state);
            if (!packs) return error_response(400, std::move(packs.error()));
            diarize_with = std::move(*packs);
        }
    }
    std::optional<config::ExecutionTarget> target;
    if (form.execution_target) {
        auto parsed = config::parse_execution_target(*form.execution_target);
        if (!parsed) return error_response(400, parsed.error());
        target = std::move(*parsed);
    }
    if (!use) return error_response(use.error().status, use.error().message);
    const TimelinePrecision precision = form.timeline_precision == "always" ? TimelinePrecision::Always
                                        : form.timeline_precision == "auto" ? TimelinePrecision::Auto
                                                                            : TimelinePrecision::Off;
    std::optional<TimelineAligner> aligner;
    if (precision == TimelinePrecision::Always) {
        aligner = TimelineAligner::first(state);
        if (!aligner) return error_response(400, kAlwaysWithoutAlignerText);
    }
    const bool reliable = pack_timeline_is_reliable(*use->pack_or_null()->model);
    const bool words_asked = std::find(form.timestamp_granularities.begin(), form.timestamp_granularities.end(), "word") !=
                             form.timestamp_granularities.end();
    // The container and its declared audio are checked before the request queues: a file that is
    // no media, or declares a rate or length it may not have, is answered at once whatever the load.
    auto decoder = MediaDecoder::open(form.file.bytes, static_cast<double>(max_media_duration(state.home).count()));
    if (!decoder) return error_response(400, decoder.error());

    TranscriptionRun run;
    run.language = named_language(form.language);
    // A reliable timeline's cues are cut between words, and speakers are given word by word.
    run.word_timestamps = words_asked || reliable || diarize_with.has_value();
    run.staged = diarize_with.has_value();
    run.speaker_labels = native.has_value();
    run.hotwords = form.hotwords;
    run.hotword_boost = form.hotword_boost;
    run.inference_threads = form.inference_threads;
    if (target) run.execution_target = std::move(*target);
    run.cancel = ggml_runtime::new_job_cancel_token();
    // Filed while it waits, so that progress, pause and cancel reach it in the queue too; one
    // canceled before its upload was all read is answered at once.
    const bool paired = device.has_value();
    FiledJob job(form.transcription_id, run.cancel, std::move(device));
    if (!job.filed()) return already_running();
    run.job_id = job.key();
    auto work = std::make_shared<DeferredWork>();
    work->cancel = run.cancel;
    work->run = QueuedTranscription{&state,      std::move(*use), std::move(job), form,      std::move(*decoder),     std::move(run),
                                    reliable,    words_asked,     precision,      std::move(aligner), std::move(diarize_with), std::move(native),
                                    paired};
    KernelResponse deferred;
    deferred.deferred = std::move(work);
    return deferred;
}

}  // namespace vestral::kernel
