#pragma once
// A ReDimNet2 checkpoint folder (model.safetensors in F32 under the published state-dict names,
// model_config.json with the checkpoint's own model_config) converted into a speaker-embedder pack:
// the geometry the config gives, proven by the tensor shapes, written as "redimnet.*" metadata, and
// every tensor kept in f32 under its published name.
#include <expected>
#include <filesystem>

#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"

namespace vestral::models::redimnet {

// A folder with model_config.json and a model.safetensors holding the stem and the final aggregation.
bool is_redimnet_checkpoint_folder(const std::filesystem::path& folder);

std::expected<std::filesystem::path, pack_import::LocalSourceImportError> convert_local_redimnet_source_to_pack(
    const pack_import::LocalSourceConverterRequest& request);

}  // namespace vestral::models::redimnet
