#pragma once
// A WeSpeaker ResNet checkpoint folder (model.safetensors in F32 under the published names, with or
// without the pyannote wrapper's "resnet." prefix) converted into a speaker-embedder pack: the
// training-only tensors left out, every other tensor kept in f32 under its published name, and the
// pack named by the auxiliary architecture.
#include <expected>
#include <filesystem>

#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"

namespace vestral::models::wespeaker_resnet {

// A folder whose model.safetensors holds the stem and the embedding layer under those names.
bool is_wespeaker_checkpoint_folder(const std::filesystem::path& folder);

std::expected<std::filesystem::path, pack_import::LocalSourceImportError> convert_local_wespeaker_source_to_pack(
    const pack_import::LocalSourceConverterRequest& request);

}  // namespace vestral::models::wespeaker_resnet
