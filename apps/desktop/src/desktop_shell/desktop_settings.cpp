/*
 * Gives the desktop its view of config.json: reads go through config::load_engine_config, updates
 * through the model store's selection lock. Callers of an update supply a change to the engine
 * fields and get errors in the same EngineConfigError type as for reads, whatever failed
 * underneath.
 */
#include "desktop_shell/desktop_settings.h"

#include "model_store/selection_lock.h"

namespace vestral::desktop_shell {

namespace {

// A selection failure that is not the save itself is reported as a failed write of config.json.
config::EngineConfigError as_write_error(const std::filesystem::path& dir, const model_store::DefaultSelectionError& e) {
    // A configuration error is passed on unchanged, so its own kind survives; the other kinds are
    // flattened to text in a WriteConfig error.
    if (const auto* config_error = std::get_if<model_store::DefaultSelectionError::Config>(&e.kind)) {
        return config_error->error;
    }
    return config::EngineConfigError{
        config::EngineConfigError::WriteConfig{dir / "config.json", IoError::other(model_store::fmt_default_selection_error(e))}};
}

}  // namespace

ConfigResult read_vestral_config_in(const std::filesystem::path& dir) { return config::load_engine_config(dir); }

std::expected<config::VestralConfig, config::EngineConfigError> read_vestral_config(const std::filesystem::path& dir) {
    auto document = read_vestral_config_in(dir);
    if (!document) return std::unexpected(std::move(document.error()));
    // The whole document was loaded first, so an error in any part that load checks also fails
    // this narrower read.
    return std::move(document->engine);
}

std::expected<void, config::EngineConfigError> update_vestral_config(const std::filesystem::path& dir,
                                                                     const VestralConfigChange& change) {
    // Under the lock the kernel's commits and every other config writer take.
    auto updated = model_store::update_config_under_selection_lock(dir, [&](config::VestralConfigDocument& document) { change(document.engine); });
    // `dir` is passed along because the substitute error names the path of config.json.
    if (!updated) return std::unexpected(as_write_error(dir, updated.error()));
    return {};
}

std::string download_source_text(const pull::DownloadSourcePref& source) {
    using Mode = pull::DownloadSourcePref::Mode;
    // `source.source` matters only when pinned, and `prefer_china` only for AutoRegion: AutoRegion
    // with `prefer_china` set gives "china", while Auto gives "auto" whatever the flag holds.
    switch (source.mode) {
        case Mode::Auto: return "auto";
        case Mode::Pinned: return std::string(pull::download_source_name(source.source));
        case Mode::AutoRegion: return source.prefer_china ? "china" : "global";
    }
    return "auto";
}

}  // namespace vestral::desktop_shell
