#pragma once
// The kernel's limits that live in config.json, read at each use so that a change applies to
// the next transcription or session; the default when the kernel has no home or the file
// cannot tell (the reason goes to the log).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "config/engine_config.h"
#include "config/transcript.h"

namespace vestral::kernel {

// The longest audio a file transcription decodes.
std::chrono::seconds max_media_duration(const std::optional<std::filesystem::path>& home);
// How long a realtime connection may go without audio before its session is ended.
std::chrono::seconds realtime_idle_timeout(const std::optional<std::filesystem::path>& home);
// The CPU threads the preferences give a transcription; none leaves the count to the engine.
std::optional<std::uint16_t> preferred_inference_threads(const std::optional<std::filesystem::path>& home);
// Where the preferences run a transcription; "auto" when they do not say.
config::ExecutionTarget preferred_execution_target(const std::optional<std::filesystem::path>& home);
// The speaker-embedder family the preferences choose for Voice ID.
config::VoiceIdEmbedder preferred_voice_id_embedder(const std::optional<std::filesystem::path>& home);
// The speaker segmenter the preferences choose for diarization.
config::VoiceIdSegmenter preferred_voice_id_segmenter(const std::optional<std::filesystem::path>& home);
// How long a loaded speaker model may sit unused before it is released; none: never.
std::optional<std::chrono::seconds> idle_unload_delay(const std::optional<std::filesystem::path>& home);

}  // namespace vestral::kernel
