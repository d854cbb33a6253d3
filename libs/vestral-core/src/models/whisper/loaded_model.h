#pragma once
// A Whisper pack loaded for file transcription on the calling thread: the materialised runtime,
// its encoder session and persistent decoder, and the whole request path (mel, prelude,
// encoder, decoder) for one window of audio. Built, run and dropped on one thread (a pinned
// actor's), as its graph runners require.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "audio/audio_buffer.h"
#include "models/whisper/encoder_session.h"
#include "models/whisper/persistent_decoder.h"
#include "models/whisper/runtime_materialization.h"
#include "models/whisper/unified_run.h"

namespace vestral::models::whisper {

// Longest audio one request window takes.
inline constexpr float kWhisperWindowSeconds = 30.0f;

// mel -> prelude -> encoder plan -> encoder session -> decoder, all on this thread; the
// encoder output is handed back through `encoder_out` when the caller wants it.
std::expected<WhisperTranscript, WhisperExecutorError> run_whisper_request_path(
    const MaterializedWhisperRuntime& runtime, const audio::AudioBuffer& audio, WhisperEncoderSession& session,
    WhisperPersistentDecoder& decoder, const WhisperRequestOptions& options, WhisperEncoderOutput* encoder_out = nullptr);

class WhisperLoadedModel {
public:
    static std::expected<std::unique_ptr<WhisperLoadedModel>, std::string> load(const std::filesystem::path& pack);

    const MaterializedWhisperRuntime& runtime() const { return *runtime_; }
    // One window of mono audio at the mel front end's rate.
    std::expected<WhisperTranscript, WhisperExecutorError> transcribe(const audio::AudioBuffer& audio,
                                                                      const WhisperRequestOptions& options);

private:
    WhisperLoadedModel(std::unique_ptr<MaterializedWhisperRuntime> runtime, WhisperPersistentDecoder decoder)
        : runtime_(std::move(runtime)), decoder_(std::move(decoder)) {}
    std::unique_ptr<MaterializedWhisperRuntime> runtime_;
    WhisperEncoderSession session_;
    WhisperPersistentDecoder decoder_;
};

}  // namespace vestral::models::whisper
