#pragma once
// One file transcription on the bound Whisper model: the audio in consecutive windows of at most
// 30 s, each window's times offset by its start, the texts joined by a space. Between windows
// the job's pause is honoured and its cancel ends the run.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ggml_runtime/job_cancel.h"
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

// Each window is one request through the registry; `services` are the ones the pack was loaded under.
std::expected<FinishedTranscript, std::string> run_transcription(const registry::VerifiedPack& pack, const TranscriptionRun& run,
                                                                 const registry::SharedExecutionServices& services);

}  // namespace vestral::kernel
