#pragma once
// The importers of checkpoint folders, chosen by the files a folder holds, by the model_type of
// the folder's config.json or by the importer's own reading of it; the composition root (families/) lists the families' importers.
#include <expected>
#include <optional>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"

namespace vestral::ggml_runtime {
struct GgufMetadata;
class GgufTensorIndex;
}  // namespace vestral::ggml_runtime

namespace vestral::pack_import {

struct CheckpointImporter {
    std::string_view model_type;  // compared without ASCII case
    // Converts the checkpoint whose config.json (at config_path) reads config; the importer
    // completes the request's model language. The refusal otherwise.
    std::expected<void, LocalSourceImportError> (*convert)(const std::filesystem::path& config_path, std::string_view config,
                                                           LocalSourceConverterRequest request);
    // Set for folders whose config.json names no model_type: whether this importer reads it.
    bool (*claims)(std::string_view config) = nullptr;
    // Set for folders recognised by their files alone (no config.json); such an importer's
    // convert is given no config path or text.
    bool (*claims_folder)(const std::filesystem::path& folder) = nullptr;
};

std::span<const CheckpointImporter> builtin_checkpoint_importers();

// Defined at the composition root: none when the pack's general.architecture names no auxiliary
// architecture, else the auxiliary pack check's refusal (none when the pack passes).
std::optional<std::optional<std::string>> check_auxiliary_pack_file(const ggml_runtime::GgufMetadata& metadata,
                                                                    const ggml_runtime::GgufTensorIndex& index);

}  // namespace vestral::pack_import
