#pragma once
// Installing a local path into the model store: a pack file is checked against its
// architecture's runtime contract; a checkpoint folder is converted by the importer its
// config.json's model_type names. Either way the pack is staged inside the models directory,
// verified, and committed to the store (objects first, reference last).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "model_store/installed_pack.h"

namespace vestral::pack_import {

struct LocalPathImportError {
    enum class Kind : std::uint8_t { BadInput, Conflict, Store, NoSpace };
    Kind kind;
    std::string message;
    const std::string& to_string() const { return message; }
};

// What a pack file says of itself once it passed its architecture's runtime contract check.
struct CheckedPackFile {
    std::string model_id;  // its vestral.model.id, else the fallback
    std::string quant;     // by the strongest block type its weights carry
};
std::expected<CheckedPackFile, LocalPathImportError> check_pack_file(const std::filesystem::path& path, std::string_view fallback_id);

std::expected<model_store::InstalledPack, LocalPathImportError> import_local_path_into_store(const std::filesystem::path& models_dir,
                                                                                          const std::filesystem::path& path);

}  // namespace vestral::pack_import
