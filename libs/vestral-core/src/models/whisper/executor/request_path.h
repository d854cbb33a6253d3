#pragma once
// The whole request path of one window of audio (mel, prelude, encoder, decoder) on the calling
// thread, over an encoder session and persistent decoder the caller built on it.
#include <expected>

#include "audio/audio_buffer.h"
#include "models/whisper/encoder/encoder_session.h"
#include "models/whisper/decoder/persistent_decoder.h"
#include "models/whisper/runtime/runtime_materialization.h"
#include "models/whisper/executor/unified_run.h"

namespace vestral::models::whisper {

// mel -> prelude -> encoder plan -> encoder session -> decoder, all on this thread; the
// encoder output is handed back through `encoder_out` when the caller wants it.
std::expected<WhisperTranscript, WhisperExecutorError> run_whisper_request_path(
    const MaterializedWhisperRuntime& runtime, const audio::AudioBuffer& audio, WhisperEncoderSession& session,
    WhisperPersistentDecoder& decoder, const WhisperRequestOptions& options, WhisperEncoderOutput* encoder_out = nullptr);

}  // namespace vestral::models::whisper
