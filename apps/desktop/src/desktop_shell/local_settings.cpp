/*
 * Loads and updates a JSON settings file in the home directory. Both ways go through
 * read_settings, which keeps a missing file apart from an unusable one: loading treats the two
 * alike, while desktop_local_settings_set refuses to go on with an unusable one. An update reads
 * the whole object, changes one key and writes everything back.
 */
#include "desktop_shell/local_settings.h"

#include <filesystem>
#include <mutex>

#include "common/atomic_write.h"
#include "common/file_io.h"
#include "config/paths.h"

namespace vestral::desktop {

namespace {

// Held by the setter from the read to the end of the write. Without it, two updates in this
// process could start from the same object and the later write would lose the earlier key.
std::mutex settings_lock;

// Nothing when the file is missing; an error text when it exists but is unusable.
std::expected<std::optional<DesktopLocalSettings>, std::string> read_settings(const std::filesystem::path& file) {
    auto text = read_file(file);
    if (!text) {
        if (text.error().is_not_found()) return std::nullopt;
        return std::unexpected(text.error().to_string());
    }
    auto settings = desktop_local_settings_from_bytes(*text);
    if (!settings) return std::unexpected(settings.error().to_string());
    return std::move(*settings);
}

}  // namespace

std::optional<DesktopLocalSettings> desktop_local_settings_path(const std::filesystem::path& dir) {
    auto settings = read_settings(dir / kLocalSettingsFileName);
    if (!settings) return std::nullopt;
    return std::move(*settings);
}

std::expected<std::optional<DesktopLocalSettings>, std::string> desktop_local_settings_load() {
    auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(std::string(config::kHomeDirUnresolved));
    return desktop_local_settings_path(*home);  // nothing usable: the front end starts from its defaults
}

std::expected<void, std::string> desktop_local_settings_set(const std::string& key,
                                                            const std::optional<std::string>& value) {
    auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(std::string(config::kHomeDirUnresolved));
    std::lock_guard lock(settings_lock);
    const std::filesystem::path file = *home / kLocalSettingsFileName;
    auto stored = read_settings(file);
    if (!stored) {
        return std::unexpected("Could not read desktop local settings '" + file.string() + "': " + stored.error() +
                               "; it was not overwritten.");
    }
    // A missing file counts as an empty object, so the first update creates it.
    DesktopLocalSettings settings = stored->value_or(DesktopLocalSettings{});
    if (value) {
        settings[key] = *value;
    } else {
        // Erasing a key that is not there changes nothing, yet the file is still written.
        settings.erase(key);
    }
    if (auto made = create_dir_all(*home, kPrivateFolderMode); !made) return std::unexpected(made.error().to_string());
    if (auto written = write_file_atomically(file, desktop_local_settings_to_text(settings), kPrivateFileMode); !written) {
        return std::unexpected(written.error().to_string());
    }
    return {};
}

}  // namespace vestral::desktop
