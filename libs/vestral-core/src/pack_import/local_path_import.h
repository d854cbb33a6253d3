#pragma once
// Installing a local path into the model store: a pack file is checked against its
// architecture's runtime contract; a checkpoint folder is converted by the importer its
// config.json's model_type names. Either way the pack is staged inside the models directory,
// verified, and committed to the store (objects first, reference last).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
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
    std::optional<std::string> model_id;  // its vestral.model.id
    std::string quant;                    // by the strongest block type its weights carry
};
std::expected<CheckedPackFile, LocalPathImportError> check_pack_file(const std::filesystem::path& path);

// What a local import is asked to call the model. Without a model id, a pack file keeps the id it
// names itself; a folder (or a pack naming none) gets its name followed by the first eight hex
// digits of the pack's digest, so that folders of one name never collide.
struct LocalImportNames {
    std::optional<std::string> model_id;
    std::optional<std::string> display_name;  // none: the folder's (or file's) name for a derived id, else the id
};

// Where the installed model's id came from.
enum class ModelIdOrigin : std::uint8_t { Requested, Pack, Derived };
std::string_view model_id_origin_name(ModelIdOrigin origin);  // "requested", "pack", "derived"

struct LocalImport {
    model_store::InstalledPack installed;
    ModelIdOrigin model_id_origin = ModelIdOrigin::Derived;
};

// `selection_home`: the home whose selection lock the commit holds, as removals and pulls do, so a
// removal never takes a content object an import is handing to the store.
std::expected<LocalImport, LocalPathImportError> import_local_path_into_store(const std::filesystem::path& models_dir, const std::filesystem::path& path,
                                                                              const LocalImportNames& names = {},
                                                                              const std::optional<std::filesystem::path>& selection_home = std::nullopt);

}  // namespace vestral::pack_import
