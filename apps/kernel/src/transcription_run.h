#pragma once
// One file transcription on the bound Whisper model: the audio in consecutive windows of at most
// 30 s, each window's times offset by its start, the texts joined by a space. Windows without
// speech are skipped. Between windows the job's pause is honoured and its cancel ends the run.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_buffer.h"
#include "config/transcript.h"
#include "ggml_runtime/job_cancel.h"
#include "registry/executor_interface.h"
#include "bound_model.h"
#include "media_decode.h"
#include "speech_gate.h"
#include "transcript_render.h"

namespace vestral::kernel {

// The run's audio, 16 kHz mono, a window at a time: at most `max_samples`, none at its end.
using AudioWindows = std::function<std::expected<std::vector<float>, std::string>(std::size_t max_samples)>;

struct TranscriptionRun {
    AudioWindows audio;
    double expected_seconds = 0;          // what the file declares, for progress; 0 when unknown
    std::optional<std::string> language;  // none: detect
    bool word_timestamps = false;
    bool speaker_labels = false;          // asked of a model that can label speakers
    std::vector<std::string> hotwords;    // favoured phrases
    std::optional<float> hotword_boost;
    std::optional<std::uint16_t> inference_threads;  // CPU threads; none: the engine's own count
    config::ExecutionTarget execution_target;        // the device it runs on
    std::optional<std::string> job_id;   // the key it is filed under in the job table while it runs
    bool staged = false;                  // one stage of several (a diarized run): its windows count as "decode"
    ggml_runtime::JobCancelToken cancel;
    std::function<void()> runs_model;     // told as a window is put to the model; may be empty
};

inline constexpr std::string_view kCanceledText = "the transcription was canceled";

// Why a run gave no transcript; `refused` when the request asked for what the model cannot do
// or sent audio that cannot be transcribed; `detail`, when set, is what the log keeps beside the
// answer's message.
struct RunFailure {
    std::string message;
    bool refused = false;
    std::string detail;
};

// The answer to audio of `samples` 16 kHz samples when the model needs at least `minimum`.
RunFailure too_short_refusal(std::uint64_t samples, std::uint64_t minimum);

// Each window with speech is one request through the registry; `services` are the ones the pack
// was loaded under, and the run's speech detector comes from `gates`. The run's thread count,
// capped at the processors the kernel may use, holds for its model jobs.
std::expected<FinishedTranscript, RunFailure> run_transcription(const registry::VerifiedPack& pack, const TranscriptionRun& run,
                                                                 const registry::SharedExecutionServices& services,
                                                                 SpeechGates& gates);

// One window's request: its options and its audio, the window's own times in the result.
using WindowTranscriber = std::function<std::expected<registry::TranscriptionResult, RunFailure>(
    registry::TranscriptionOptions, audio::AudioBuffer)>;
// Whether a window, following the one before, holds speech.
using SpeechCheck = std::function<std::expected<bool, std::string>(std::span<const float>)>;
// Why the model refuses a window of this many samples before running it, if it does.
using WindowRefusal = std::function<std::optional<RunFailure>(std::size_t samples)>;

// The window walk of run_transcription over windows of `window` samples. Without a language in
// the run, the first transcribed window's detected one is asked of every later window, so the
// whole file is decoded in the language the reply reports. A last window shorter than
// `shortest_window` samples is too short for families with a minimum length, so the last two
// windows share their samples evenly instead. A window still that short (a whole file that short)
// is put to `refuses` before the speech check, so the model's own minimum answers a file it cannot
// hear rather than the check passing it over as silence.
std::expected<FinishedTranscript, RunFailure> run_windows(const TranscriptionRun& run, std::size_t window,
                                                          const SpeechCheck& holds_speech, const WindowTranscriber& transcribe,
                                                          std::size_t shortest_window = kDecodeSampleRate, const WindowRefusal& refuses = {});

}  // namespace vestral::kernel
