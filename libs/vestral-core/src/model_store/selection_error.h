#pragma once
// The error of reading, validating and resolving the default-model selection.
#include <filesystem>
#include <string>
#include <variant>

#include "backend/pull_error.h"
#include "config/engine_config.h"

namespace vestral::model_store {

struct DefaultSelectionError {
    struct Config { config::EngineConfigError error; };
    struct Pull { backend::PullError error; };
    struct Catalog { std::string text; };  // the catalog error's own display
    struct Corrupt { std::filesystem::path path; std::string message; };
    struct NotCommitted { std::string text; };

    std::variant<Config, Pull, Catalog, Corrupt, NotCommitted> kind;

    std::string to_string() const;
};

inline std::string fmt_default_selection_error(const DefaultSelectionError& error) { return error.to_string(); }

}  // namespace vestral::model_store
