#pragma once
// The file that marks a folder as a model store of this application. The store writes it when
// it first commits a pack, and a store moved to another folder takes it along; the application
// moves its store only into an empty folder or one that carries this mark.
#include <expected>
#include <filesystem>
#include <string_view>

#include "common/io_error.h"

namespace vestral::model_store {

inline constexpr std::string_view kStoreMarkerName = ".vestral-model-store";

// Writes the mark into `models_dir` unless it is there already.
std::expected<void, IoError> mark_model_store(const std::filesystem::path& models_dir);

// Whether `folder` carries the mark as a regular file (a link does not count).
bool is_marked_model_store(const std::filesystem::path& folder);

}  // namespace vestral::model_store
