/*
 * Keeps a small string-to-string map in a JSON file under the home directory. Loading and setting
 * both resolve that directory first and read through one helper, which reports a missing or
 * malformed file as no value rather than an error. A set is a full read, change and rewrite under
 * a mutex; a load takes no lock and relies on the file being replaced atomically.
 */
#include "startup/local_settings.h"

#include <filesystem>
#include <mutex>

#include "common/atomic_write.h"
#include "common/file_io.h"
#include "config/paths.h"
#include "json/reader.h"
#include "json/record.h"

namespace vestral::desktop {

namespace {

std::mutex settings_lock;

// All or nothing: with {"a":"1","b":2} the number makes the whole result empty, so "a" is not
// returned either.
std::optional<LocalSettings> read_settings(const std::filesystem::path& file) {
    auto text = read_file(file);
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value) return std::nullopt;
    const json::Value::Object* object = value->as_object();
    if (object == nullptr) return std::nullopt;
    LocalSettings settings;
    for (const auto& [key, member] : *object) {
        const std::string* s = member.as_string();
        if (s == nullptr) return std::nullopt;
        settings.emplace(key, *s);
    }
    return settings;
}

}  // namespace

std::expected<std::optional<LocalSettings>, std::string> desktop_local_settings_load() {
    auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(std::string(config::kHomeDirUnresolved));
    return read_settings(*home / kLocalSettingsFileName);
}

std::expected<void, std::string> desktop_local_settings_set(const std::string& key, const std::optional<std::string>& value) {
    auto home = config::resolve_home_dir();
    if (!home) return std::unexpected(std::string(config::kHomeDirUnresolved));
    // Covers the read as well as the write: two concurrent sets starting from the same old map
    // would otherwise lose one key.
    std::lock_guard lock(settings_lock);
    const std::filesystem::path file = *home / kLocalSettingsFileName;
    LocalSettings settings = read_settings(file).value_or(LocalSettings{});
    if (value) {
        settings[key] = *value;
    } else {
        // Removing an absent key changes nothing in the map, yet the file is still written.
        settings.erase(key);
    }
    if (auto made = create_dir_all(*home); !made) return std::unexpected(made.error().to_string());
    if (auto written = write_file_atomically(file, json::to_text(settings, json::Style::Pretty)); !written) {
        return std::unexpected(written.error().to_string());
    }
    return {};
}

}  // namespace vestral::desktop
