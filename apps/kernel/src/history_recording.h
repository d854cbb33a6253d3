#pragma once
// Recording a finished transcription in the history database under the home directory, and
// applying the user's retention preference afterwards.
#include <filesystem>
#include <optional>
#include <string>

#include "config/engine_config.h"
#include "history/history_entry.h"
#include "transcript_render.h"

namespace vestral::kernel {

std::filesystem::path history_store_dir(const std::filesystem::path& home);

struct RecordedTranscript {
    std::string model;
    std::optional<std::string> source_name;
    config::ResponseFormat format = config::ResponseFormat::Json;
};

// None when the preference is "off". A preference that cannot be read keeps every entry (the new
// one too). Failures are reported on stderr: the transcript is still the caller's to answer with.
std::optional<history::HistoryEntry> record_transcript(const std::filesystem::path& home,
                                                       const FinishedTranscript& transcript,
                                                       const RecordedTranscript& what);

}  // namespace vestral::kernel
