#pragma once
#include <filesystem>

namespace vestral::model_store {

// The models directory of a given home: VESTRAL_MODELS_DIR when set and not empty, else the
// models_dir of that home's config.json (a configuration that cannot be loaded names none), else
// <home>/models.
std::filesystem::path models_dir_for_home(const std::filesystem::path& home);

}  // namespace vestral::model_store
