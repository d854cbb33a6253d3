#pragma once
// One file transcription on the bound Whisper model: the audio in consecutive windows of at most
// 30 s, each window's times offset by its start, the texts joined by a space. Between windows
// the job's pause is honoured and its cancel ends the run.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_buffer.h"
#include "ggml_runtime/job_cancel.h"
#include "registry/executor_interface.h"
#include "bound_model.h"
#include "transcript_render.h"

namespace vestral::kernel {

struct TranscriptionRun {
    std::vector<float> samples;          // 16 kHz mono
    std::optional<std::string> language;  // none: detect
    bool word_timestamps = false;
    std::vector<std::string> hotwords;    // favoured phrases
    std::optional<float> hotword_boost;
    std::optional<std::string> job_id;   // filed in the job table while it runs
    ggml_runtime::JobCancelToken cancel;
};

inline constexpr std::string_view kCanceledText = "the transcription was canceled";

// Why a run gave no transcript; `refused` when the request asked for what the model cannot do.
struct RunFailure {
    std::string message;
    bool refused = false;
};

// Each window is one request through the registry; `services` are the ones the pack was loaded under.
std::expected<FinishedTranscript, RunFailure> run_transcription(const registry::VerifiedPack& pack, const TranscriptionRun& run,
                                                                 const registry::SharedExecutionServices& services);

// One window's request: its options and its audio, the window's own times in the result.
using WindowTranscriber = std::function<std::expected<registry::TranscriptionResult, std::string>(
    registry::TranscriptionOptions, audio::AudioBuffer)>;

// The window walk of run_transcription over windows of `window` samples. Without a language in
// the run, the first window's detected one is asked of every later window, so the whole file is
// decoded in the language the reply reports.
std::expected<FinishedTranscript, std::string> run_windows(const TranscriptionRun& run, std::size_t window,
                                                           const WindowTranscriber& transcribe);

}  // namespace vestral::kernel
