/*
 * Finds the home folder and the model store from environment variables, with config.json consulted
 * for the store. The store depends on a home being found, even when VESTRAL_MODELS_DIR would name
 * it.
 */
#include "config/paths.h"

#include "common/env.h"
#include "config/engine_config.h"

namespace vestral::config {

std::optional<std::filesystem::path> resolve_home_dir() {
    if (auto home = env_var_non_empty("VESTRAL_HOME")) return std::filesystem::path(*home);
    auto profile = env_var("HOME");
    if (!profile) profile = env_var("USERPROFILE");
    if (!profile || profile->empty()) return std::nullopt;
    // operator/ adds a separator only when the folder does not already end with one.
    return std::filesystem::path(*profile) / ".vestral";
}

std::optional<std::filesystem::path> resolve_models_dir() {
    auto home = resolve_home_dir();
    if (!home) return std::nullopt;
    return resolve_models_dir_for_home(*home);
}

std::filesystem::path resolve_models_dir_for_home(const std::filesystem::path& home) {
    auto config = load_engine_config(home);
    if (auto dir = env_var_non_empty("VESTRAL_MODELS_DIR")) return *dir;
    // A load error is dropped here, so with a broken config.json a home of /data gives
    // /data/models.
    if (config && config->engine.models_dir) return *config->engine.models_dir;
    return home / "models";
}

}  // namespace vestral::config
