#pragma once
// Installing a local path into the model store: a pack file is checked against its
// architecture's runtime contract; a checkpoint folder is converted by the importer its
// config.json's model_type names. Either way the pack is staged inside the models directory,
// verified, and committed to the store (objects first, reference last).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "model_store/installed_pack.h"

namespace vestral::pack_import {

struct LocalPathImportError {
    enum class Kind : std::uint8_t { BadInput, Conflict, Store, NoSpace };
    Kind kind;
    std::string message;
    const std::string& to_string() const { return message; }
};

std::expected<model_store::InstalledPack, LocalPathImportError> import_local_path_into_store(const std::filesystem::path& models_dir,
                                                                                          const std::filesystem::path& path);

}  // namespace vestral::pack_import
