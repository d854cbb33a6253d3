#pragma once
// The importers of checkpoint folders, chosen by the model_type of the folder's config.json or by
// the importer's own reading of it; the composition root (families/) lists the families' importers.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "pack_import/local_source_request.h"

namespace vestral::pack_import {

struct CheckpointImporter {
    std::string_view model_type;  // compared without ASCII case
    // Converts the checkpoint whose config.json (at config_path) reads config; the importer
    // completes the request's model language. The refusal text otherwise.
    std::expected<void, std::string> (*convert)(const std::filesystem::path& config_path, std::string_view config,
                                                LocalSourceConverterRequest request);
    // Set for folders whose config.json names no model_type: whether this importer reads the
    // folder, from its config.json and the files beside it.
    bool (*claims)(const std::filesystem::path& folder, std::string_view config) = nullptr;
};

std::span<const CheckpointImporter> builtin_checkpoint_importers();

}  // namespace vestral::pack_import
