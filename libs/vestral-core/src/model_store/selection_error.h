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
    struct Pull {
        backend::PullError error;
        int os_error = 0;  // the system's reason of a file that could not be read or written, 0 when none
    };
    struct Catalog { std::string text; };  // the catalog error's own display
    struct Corrupt { std::filesystem::path path; std::string message; };
    struct NotCommitted { std::string text; };

    std::variant<Config, Pull, Catalog, Corrupt, NotCommitted> kind;

    // The store's I/O failure on `path`, keeping the system's reason.
    static DefaultSelectionError io(const std::filesystem::path& path, const IoError& error);

    std::string to_string() const;
    // Whether the failure was a full disk (then no fault of the caller's).
    bool is_disk_full() const;
};

inline std::string fmt_default_selection_error(const DefaultSelectionError& error) { return error.to_string(); }

}  // namespace vestral::model_store
