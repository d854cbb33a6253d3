#pragma once
// `transcribe_file_local`: the granted file and the chosen options as one multipart POST to the
// supervised kernel's /v1/audio/transcriptions, the reply passed back with its history id,
// entity tag and echoed attempt identity.
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_activity/engine_activity.h"
#include "local_transcribe/media_kernel.h"
#include "local_transcribe/request_attempt.h"
#include "records/file_transcription_options.h"

namespace vestral::local_transcribe {

// The text fields after the file part, in order.
std::vector<std::pair<std::string, std::string>> transcription_form_fields(
    const desktop::LocalTranscribeFileOptions& options, const std::optional<std::string>& execution_target);

// Shortest text that reads back as the same float, no exponent, no fraction for whole numbers.
std::string format_hotword_boost(float boost);

// The echoed attempt identity, none when the reply carries none.
std::expected<std::optional<std::string>, std::string> verify_attempt_identity(const HeaderList& headers,
                                                                               const RequestAttemptId& sent);

std::expected<LocalTranscriptionReply, std::string> transcribe_file_local(
    const MediaKernel& kernel, media_grants::MediaGrantRegistry& grants,
    engine_activity::EngineActivityRegistry& activity, const desktop::LocalTranscribeFileOptions& options);

// The command row's form.
std::expected<LocalTranscriptionReply, std::string> transcribe_file_local(
    sidecar::DaemonSupervisor& supervisor, media_grants::MediaGrantRegistry& grants,
    engine_activity::EngineActivityRegistry& activity, const desktop::LocalTranscribeFileOptions& options);

}  // namespace vestral::local_transcribe
