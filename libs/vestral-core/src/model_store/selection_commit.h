#pragma once
// The kernel's commit of a new default: default-selection.json for an installed pack, written
// under the selection lock with the next generation and its checksum, then config.json brought
// in line (a committed selection's model wins there).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "model_store/installed_pack.h"
#include "model_store/selection_error.h"

namespace vestral::model_store {

// Why a commit failed. `restore` is set only when config.json could not follow the written
// selection and putting the previous selection back failed too: the new selection then stays in
// place, and every reader of the default takes it.
struct SelectionCommitError {
    DefaultSelectionError error;
    std::optional<DefaultSelectionError> restore;

    std::string to_string() const;
    bool is_disk_full() const;
};

// A damaged existing selection is reported and left in place.
std::expected<void, SelectionCommitError> commit_default_selection(const std::filesystem::path& home,
                                                                    const InstalledPack& pack,
                                                                    std::string_view architecture_id);

// Commits that no model is the default (its last pack was removed): an unset selection, and
// config.json without a default model.
std::expected<void, SelectionCommitError> clear_default_selection(const std::filesystem::path& home);

}  // namespace vestral::model_store
