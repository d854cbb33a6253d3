#pragma once
// Where the per-user home folder and the model store live. Pure look-ups: nothing is created
// or checked on disk, and values are used exactly as found.
#include <filesystem>
#include <optional>
#include <string_view>

namespace vestral::config {

inline constexpr std::string_view kHomeDirUnresolved =
    "Could not determine the Vestral home directory. Set VESTRAL_HOME to a writable directory.";

// VESTRAL_HOME when set and not empty; else HOME (or, only when HOME is unset, USERPROFILE)
// joined with ".vestral"; nothing when that profile folder is empty or missing.
std::optional<std::filesystem::path> resolve_home_dir();

// VESTRAL_MODELS_DIR, else config.json's models_dir, else <home>/models; nothing without a home.
std::optional<std::filesystem::path> resolve_models_dir();

// The same rule for a given home (a configuration that cannot be loaded names no folder).
std::filesystem::path resolve_models_dir_for_home(const std::filesystem::path& home);

}  // namespace vestral::config
