#include "transcription_run.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/unicode_trim.h"
#include "arch/builtin_inventory.h"
#include "registry/request_dispatch.h"
#include "media_decode.h"
#include "transcription_jobs.h"

namespace vestral::kernel {
namespace {

// Waits while the job is paused; false once it is canceled.
bool wait_while_paused(const TranscriptionRun& run) {
    for (;;) {
        if (ggml_runtime::cancel_requested(run.cancel)) return false;
        if (!run.job_id) return true;
        auto progress = transcription_jobs().progress(*run.job_id);
        if (!progress || progress->state == JobState::Running) return true;
        if (progress->state == JobState::Canceled) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The longest audio one request of the pack's architecture takes.
float window_seconds(const registry::VerifiedPack& pack) {
    constexpr float kUnbounded = 30.0f;  // a family without a limit still runs in 30 s windows
    const auto& asr = std::get<registry::ModelIdentity::Asr>(pack.identity.kind);
    const arch::BuiltinArchitectureDescriptor* descriptor = arch::find_builtin_descriptor(asr.model_architecture);
    return descriptor != nullptr ? descriptor->invocation_max_seconds.value_or(kUnbounded) : kUnbounded;
}

}  // namespace

std::expected<FinishedTranscript, std::string> run_windows(const TranscriptionRun& run, std::size_t window,
                                                           const WindowTranscriber& transcribe) {
    constexpr auto kRate = static_cast<std::size_t>(kDecodeSampleRate);
    const std::size_t total = run.samples.size();
    const std::size_t windows = std::max<std::size_t>(1, (total + window - 1) / window);
    FinishedTranscript out;
    out.language = run.language;
    out.duration_seconds = static_cast<float>(total) / static_cast<float>(kRate);

    for (std::size_t w = 0; w < windows; ++w) {
        if (!wait_while_paused(run)) return std::unexpected(std::string(kCanceledText));
        if (run.job_id) transcription_jobs().report(*run.job_id, "transcribing", w, windows);
        const std::size_t begin = w * window;
        const std::size_t end = std::min(total, begin + window);
        const float offset = static_cast<float>(begin) / static_cast<float>(kRate);
        const float length = static_cast<float>(end - begin) / static_cast<float>(kRate);
        audio::AudioBuffer audio{
            audio::AudioSamples::shared(std::vector<float>(run.samples.begin() + static_cast<std::ptrdiff_t>(begin),
                                                           run.samples.begin() + static_cast<std::ptrdiff_t>(end))),
            static_cast<std::uint32_t>(kRate), 1};
        registry::TranscriptionOptions options;
        options.language = out.language;
        options.word_timestamps = run.word_timestamps;
        if (!run.hotwords.empty()) options.hotwords = run.hotwords;
        options.hotword_boost = run.hotword_boost;
        auto transcript = transcribe(std::move(options), std::move(audio));
        if (ggml_runtime::cancel_requested(run.cancel)) return std::unexpected(std::string(kCanceledText));
        if (!transcript) return std::unexpected(std::move(transcript.error()));

        if (!out.language) out.language = transcript->language;  // detected once, then asked of every window
        auto inside = [&](float t) { return std::clamp(offset + t, offset, offset + length); };
        for (auto& segment : transcript->segments) {
            const std::string text(trim_unicode_whitespace(segment.text));
            if (text.empty()) continue;
            segment.text = text;
            segment.start = inside(segment.start);
            segment.end = inside(segment.end);
            for (auto& word : segment.words) {
                word.start = inside(word.start);
                word.end = inside(word.end);
            }
            if (!out.text.empty()) out.text += ' ';
            out.text += text;
            out.segments.push_back(std::move(segment));
        }
    }
    if (run.job_id) transcription_jobs().report(*run.job_id, "transcribing", windows, windows);
    return out;
}

std::expected<FinishedTranscript, RunFailure> run_transcription(const registry::VerifiedPack& pack, const TranscriptionRun& run,
                                                                const registry::SharedExecutionServices& services) {
    const auto window = static_cast<std::size_t>(window_seconds(pack)) * static_cast<std::size_t>(kDecodeSampleRate);
    ggml_runtime::JobCancelTokenGuard cancel_guard(run.cancel);  // carried into the owners' jobs
    bool refused = false;
    auto finished = run_windows(run, window, [&](registry::TranscriptionOptions options, audio::AudioBuffer audio)
                                                 -> std::expected<registry::TranscriptionResult, std::string> {
        auto transcript = registry::transcribe_verified_pack(services, pack, std::move(options), std::move(audio));
        if (!transcript) {
            const auto* failed = std::get_if<registry::ExecutorBindingError::ExecutorFailed>(&transcript.error().kind);
            refused = failed != nullptr && failed->request_refused;
            return std::unexpected(transcript.error().to_string());
        }
        return std::move(*transcript);
    });
    if (!finished) return std::unexpected(RunFailure{std::move(finished.error()), refused});
    return std::move(*finished);
}

}  // namespace vestral::kernel
