#include "transcription_run.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/unicode_trim.h"
#include "actors/call_pinned_actor.h"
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

}  // namespace

std::expected<FinishedTranscript, std::string> run_transcription(const WhisperModelActor& model,
                                                                 const TranscriptionRun& run,
                                                                 const execution::NativeExecutionServices& services) {
    constexpr auto kRate = static_cast<std::size_t>(kDecodeSampleRate);
    const auto window = static_cast<std::size_t>(models::whisper::kWhisperWindowSeconds) * kRate;
    const std::size_t total = run.samples.size();
    const std::size_t windows = std::max<std::size_t>(1, (total + window - 1) / window);
    auto scope = enter_engine_scope(services);
    ggml_runtime::JobCancelTokenGuard cancel_guard(run.cancel);  // carried into the actor's jobs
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
        models::whisper::WhisperRequestOptions options;
        options.language = run.language;
        options.word_timestamps = run.word_timestamps;
        options.duration_seconds = length;
        options.cancel = run.cancel;
        auto called = actors::call_pinned_actor(
            model, [&](std::unique_ptr<models::whisper::WhisperLoadedModel>& m) { return m->transcribe(audio, options); });
        if (ggml_runtime::cancel_requested(run.cancel)) return std::unexpected(std::string(kCanceledText));
        if (!called) return std::unexpected(called.error().to_string());
        auto& transcript = *called;
        if (!transcript) return std::unexpected(transcript.error().to_string());

        if (!out.language) out.language = transcript->language;  // detected on the first window
        const std::string text(trim_unicode_whitespace(transcript->text));
        if (text.empty()) continue;
        auto inside = [&](float t) { return std::clamp(offset + t, offset, offset + length); };
        config::Segment segment{.start = inside(transcript->start), .end = inside(transcript->end), .text = text};
        for (auto word : transcript->words) {
            word.start = inside(word.start);
            word.end = inside(word.end);
            segment.words.push_back(std::move(word));
        }
        if (!out.text.empty()) out.text += ' ';
        out.text += text;
        out.segments.push_back(std::move(segment));
    }
    if (run.job_id) transcription_jobs().report(*run.job_id, "transcribing", windows, windows);
    return out;
}

}  // namespace vestral::kernel
