#pragma once
#include <expected>
#include <filesystem>
#include <optional>

#include "backend/pull_error.h"
#include "model_store/installed_pack.h"

namespace vestral::model_store {

// <home>/default.json; nothing when the file does not exist. No value of it is checked here.
std::expected<std::optional<DefaultPackPointer>, backend::PullError> read_default_pack_pointer(
    const std::filesystem::path& home);

}  // namespace vestral::model_store
