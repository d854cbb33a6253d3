#pragma once
// A pyannote segmentation checkpoint folder (model.safetensors in F32 under the published state-dict
// names) converted into a speaker-segmenter pack: the filterbank's buffers left out, every other
// tensor kept in f32, the window length and the powerset its classifier gives (local speakers, at
// most two at a time) in the pack's metadata.
#include <expected>
#include <filesystem>

#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"

namespace vestral::models::pyannote_segmentation {

inline constexpr std::string_view kWindowSamplesKey = "pyannote.window_samples";
inline constexpr std::string_view kSpeakersKey = "pyannote.max_speakers_per_chunk";
inline constexpr std::string_view kSpeakersPerFrameKey = "pyannote.max_speakers_per_frame";
// The published network is trained on 10 s windows.
inline constexpr std::uint32_t kWindowSamples = 160000;
inline constexpr std::uint32_t kSpeakersPerFrame = 2;

// A folder whose model.safetensors holds the filterbank and the classifier under those names.
bool is_pyannote_checkpoint_folder(const std::filesystem::path& folder);

std::expected<std::filesystem::path, pack_import::LocalSourceImportError> convert_local_pyannote_source_to_pack(
    const pack_import::LocalSourceConverterRequest& request);

}  // namespace vestral::models::pyannote_segmentation
