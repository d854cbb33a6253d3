#pragma once
// The desktop's reads and updates of config.json in the home directory. Reads take no lock and
// cache nothing; updates run under the default-selection lock.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "config/engine_config.h"
#include "pull/pull_spec.h"

namespace vestral::desktop_shell {

using ConfigResult = std::expected<config::VestralConfigDocument, config::EngineConfigError>;

// The whole document; a missing config.json gives the defaults.
ConfigResult read_vestral_config_in(const std::filesystem::path& dir);
// The same read for the tray's start-up decision.
inline ConfigResult read_vestral_config_for_tray(const std::filesystem::path& dir) { return read_vestral_config_in(dir); }
// The engine fields only; the preferences must still be valid.
std::expected<config::VestralConfig, config::EngineConfigError> read_vestral_config(const std::filesystem::path& dir);

// Changes the engine fields of config.json. The document is read afresh while the selection lock
// is held and `change` is applied to that copy, so overlapping updates of different fields never
// lose one another; a committed default selection still decides `default_model` and the quant
// preference. A damaged document is reported and left as it was.
using VestralConfigChange = std::function<void(config::VestralConfig&)>;
std::expected<void, config::EngineConfigError> update_vestral_config(const std::filesystem::path& dir,
                                                                     const VestralConfigChange& change);

// "auto", "hf", "hf-mirror", "weights", "modelscope", "global" or "china".
std::string download_source_text(const pull::DownloadSourcePref& source);

}  // namespace vestral::desktop_shell
