/*
 * Takes the models directory from the first source that names one; config.json is not even loaded
 * when the environment variable decides.
 */
#include "model_store/models_dir.h"

#include "common/env.h"
#include "config/engine_config.h"

namespace vestral::model_store {

std::filesystem::path models_dir_for_home(const std::filesystem::path& home) {
    if (auto dir = env_var_non_empty("VESTRAL_MODELS_DIR")) return *dir;
    auto config = config::load_engine_config(home);
    if (config && config->engine.models_dir) return *config->engine.models_dir;
    return home / "models";
}

}  // namespace vestral::model_store
