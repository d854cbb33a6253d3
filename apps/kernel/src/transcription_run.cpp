#include "transcription_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "common/unicode_trim.h"
#include "common/utf8_lossy.h"
#include "decoding/text_join.h"
#include "execution/native_execution_scope.h"
#include "ggml_runtime/runner_options.h"
#include "arch/builtin_inventory.h"
#include "registry/request_dispatch.h"
#include "registry/request_target.h"
#include "media_decode.h"
#include "transcription_jobs.h"

namespace vestral::kernel {
namespace {

// The longest audio one request of the pack's architecture takes.
float window_seconds(const registry::VerifiedPack& pack) {
    constexpr float kUnbounded = 30.0f;  // a family without a limit still runs in 30 s windows
    const auto& asr = std::get<registry::ModelIdentity::Asr>(pack.identity.kind);
    const arch::BuiltinArchitectureDescriptor* descriptor = arch::find_builtin_descriptor(asr.model_architecture);
    return descriptor != nullptr ? descriptor->invocation_max_seconds.value_or(kUnbounded) : kUnbounded;
}

// While it lives, the calling thread runs requests of `services` whose graph runners record their
// device in `receipt`.
class TracedRequestScope {
public:
    TracedRequestScope(const execution::NativeExecutionServices& services, const execution::ReceiptScopeHandles& receipt)
        : request_(execution::capture_and_enter_request_scope(services)), traced_(enter_traced(receipt)) {}

private:
    static execution::PreviousNativeExecutionScope enter_traced(const execution::ReceiptScopeHandles& receipt) {
        execution::NativeExecutionScope scope = *execution::current_native_execution_scope();
        scope.receipt_recorder = execution::RequestReceiptRecorder{receipt, {}};
        return execution::enter_native_execution_scope(std::move(scope));
    }
    execution::PreviousNativeExecutionScope request_;
    execution::PreviousNativeExecutionScope traced_;
};

}  // namespace

RunFailure too_short_refusal(std::uint64_t samples, std::uint64_t minimum) {
    constexpr std::uint64_t kSamplesPerMs = kDecodeSampleRate / 1000;
    const std::uint64_t heard_ms = samples / kSamplesPerMs, needed_ms = (minimum + kSamplesPerMs - 1) / kSamplesPerMs;
    return {fmt::format("the audio is {} ms long, shorter than the {} ms this model needs", heard_ms, needed_ms), true,
            fmt::format("a window of {} samples is below the model's minimum of {} samples", samples, minimum)};
}

std::expected<FinishedTranscript, RunFailure> run_windows(const TranscriptionRun& run, std::size_t window,
                                                          const SpeechCheck& holds_speech, const WindowTranscriber& transcribe,
                                                          std::size_t shortest_window, const WindowRefusal& refuses) {
    constexpr auto kRate = static_cast<std::size_t>(kDecodeSampleRate);
    const auto declared_windows = static_cast<std::size_t>(std::ceil(run.expected_seconds * kRate / static_cast<double>(window)));
    const auto canceled = [] { return std::unexpected(RunFailure{std::string(kCanceledText)}); };
    const std::optional<std::string> stage = run.staged ? std::optional<std::string>("decode") : std::nullopt;
    FinishedTranscript out;
    out.language = run.language;
    std::size_t begin = 0;  // the window's first sample in the file
    std::size_t w = 0;
    // One window read ahead, so that a short tail can be shared with the window before it; a
    // read failure shows once the windows before it are done.
    auto next = run.audio(window);
    for (;; ++w) {
        if (!wait_while_paused(run.job_id, run.cancel)) return canceled();
        if (!next) return std::unexpected(RunFailure{std::move(next.error()), true});
        if (next->empty()) break;
        std::vector<float> samples = std::move(*next);
        next = run.audio(window);
        if (next && !next->empty() && next->size() < shortest_window) {
            samples.insert(samples.end(), next->begin(), next->end());
            const std::size_t first = (samples.size() + 1) / 2;
            next = std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end());
            samples.resize(first);
        }
        if (run.job_id) transcription_jobs().report(*run.job_id, "transcribing", w, std::max(declared_windows, w + 1), stage);
        const float offset = static_cast<float>(begin) / static_cast<float>(kRate);
        begin += samples.size();
        // From the sample count, not offset plus length: that sum may round past the next window's start.
        const float window_end = static_cast<float>(begin) / static_cast<float>(kRate);
        if (refuses && samples.size() < shortest_window) {
            if (auto refused = refuses(samples.size())) return std::unexpected(std::move(*refused));
        }
        auto speech = holds_speech(samples);
        if (ggml_runtime::cancel_requested(run.cancel)) return canceled();  // the detector stops at a cancel too
        if (!speech) return std::unexpected(RunFailure{std::move(speech.error())});
        if (!*speech) continue;
        audio::AudioBuffer audio{audio::AudioSamples::shared(std::move(samples)), static_cast<std::uint32_t>(kRate), 1};
        registry::TranscriptionOptions options;
        options.language = out.language;
        options.word_timestamps = run.word_timestamps;
        options.speaker_labels = run.speaker_labels;
        if (!run.hotwords.empty()) options.hotwords = run.hotwords;
        options.hotword_boost = run.hotword_boost;
        auto transcript = transcribe(std::move(options), std::move(audio));
        if (ggml_runtime::cancel_requested(run.cancel)) return canceled();
        if (!transcript) return std::unexpected(std::move(transcript.error()));

        if (!out.language) out.language = transcript->language;  // detected once, then asked of every window
        // A time the model gave as NaN, which a clamp passes through, takes the window's edge on
        // its side (a start the window's start, an end its end), so the span stays ordered.
        auto inside = [&](float t, float edge) { return std::isnan(t) ? edge : std::clamp(offset + t, offset, window_end); };
        std::size_t given = 0;
        for (auto& segment : transcript->segments) {
            // A model's bytes may stop inside a character; replies, the history and every JSON
            // reader take valid UTF-8 only.
            const std::string text = utf8_lossy(trim_unicode_whitespace(segment.text));
            if (text.empty()) continue;
            segment.text = text;
            segment.start = inside(segment.start, offset);
            segment.end = inside(segment.end, window_end);
            for (auto& word : segment.words) {
                word.word = utf8_lossy(word.word);
                word.start = inside(word.start, offset);
                word.end = inside(word.end, window_end);
            }
            decoding::append_text_piece(out.text, text);
            out.segments.push_back(std::move(segment));
            ++given;
        }
        out.invocation_segments.push_back(given);
    }
    out.duration_seconds = static_cast<float>(begin) / static_cast<float>(kRate);
    if (run.job_id) transcription_jobs().report(*run.job_id, "transcribing", w, w, stage);
    return out;
}

std::expected<FinishedTranscript, RunFailure> run_transcription(const registry::VerifiedPack& pack, const TranscriptionRun& run,
                                                                const registry::SharedExecutionServices& services,
                                                                SpeechGates& gates) {
    const auto window = static_cast<std::size_t>(window_seconds(pack)) * static_cast<std::size_t>(kDecodeSampleRate);
    ggml_runtime::JobCancelTokenGuard cancel_guard(run.cancel);  // carried into the owners' jobs
    ggml_runtime::JobCpuThreadsGuard threads(run.inference_threads);  // and so is this
    // Resolved once: every window runs on the same device, and a target no device answers is
    // refused before any audio is read or a detector is taken.
    auto entry = registry::resolve_request_target(*services, run.execution_target);
    if (!entry) return std::unexpected(RunFailure{std::move(entry.error()), true});
    auto gate = gates.take(services);
    if (!gate) return std::unexpected(RunFailure{std::move(gate.error())});
    // The run's receipt: the graph runners of every window's model request record the device they
    // computed on (the speech checks are not the request's).
    const execution::ReceiptScopeHandles receipt = execution::new_receipt_scope_handles({});
    execution::begin_receipt_section(receipt);
    auto finished = run_windows(
        run, window, [&](std::span<const float> samples) { return (*gate)->holds_speech(samples); },
        [&](registry::TranscriptionOptions options, audio::AudioBuffer audio) -> std::expected<registry::TranscriptionResult, RunFailure> {
            const TracedRequestScope traced(*services, receipt);
            const registry::RequestTargetLane lane(*services, *entry);
            if (run.runs_model) run.runs_model();
            auto transcript = registry::transcribe_verified_pack(services, pack, std::move(options), std::move(audio), {},
                                                                 registry::execution_placement_of(*entry));
            if (!transcript) return std::unexpected(RunFailure{transcript.error().to_string(), transcript.error().request_refused()});
            return std::move(*transcript);
        },
        kDecodeSampleRate,
        [&](std::size_t samples) -> std::optional<RunFailure> {
            auto minimum = registry::minimum_window_samples(pack);
            if (minimum && samples < *minimum) return too_short_refusal(samples, *minimum);
            auto planned = registry::plan_verified_pack_window(services, pack, samples);
            if (planned) return std::nullopt;
            // A plan refused for the window's length is the request's fault; anything else is the kernel's.
            const bool refused = std::holds_alternative<registry::DecoderStatePlanningError>(planned.error().kind);
            return RunFailure{planned.error().to_string(), refused};
        });
    if (!finished) return finished;
    if (auto section = receipt.receipt->runner_section()) finished->execution_device = section->device_name;
    return finished;
}

}  // namespace vestral::kernel
