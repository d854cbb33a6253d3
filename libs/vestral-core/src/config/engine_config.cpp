/*
 * Turns config.json into a VestralConfigDocument and back. Reading goes two ways:
 * load_engine_config decodes the whole file through engine_config_from_text, while the
 * single-preference loaders go through load_preference, which parses the JSON but decodes just one
 * key. Both start at read_config_text, where a missing file is no error and leads to the defaults.
 * Saving creates the home folder, renders the text and then writes the file. Nothing is cached
 * here, so each load reads the file again, and load and save failures come back as
 * EngineConfigError values.
 */
#include "config/engine_config.h"

#include <array>
#include <utility>
#include <vector>

#include "common/atomic_write.h"
#include "common/file_io.h"
#include "common/text.h"

namespace vestral::config {

// Called both by the member initializer and by the JSON record, so a fresh Preferences and a
// document without the key end up with the same shortcut.
std::string default_dictation_shortcut() { return "LControl+LCommand"; }

// The defaults live in the member initializers, and a key absent from the file leaves its member
// untouched: without `default_backend` the value stays "native".
VestralConfig default_engine_config() { return VestralConfig{}; }

Preferences default_preferences() { return Preferences{}; }

namespace {

constexpr std::string_view kDocumentName = "struct VestralConfigDocument";
constexpr std::string_view kConfigFile = "config.json";

// The engine settings sit at the top level beside `preferences`. They are collected in the
// order met and read once the object has closed; other top-level keys are dropped.
json::Result<void> engine_settings_from(const std::vector<std::pair<std::string, json::Value>>& entries,
                                        VestralConfig& out) {
    // A key's position here selects the case in the switch below, so "media" at index 2 reaches
    // case 2. Change the list, the switch and both array sizes together.
    constexpr std::array<std::string_view, 5> keys{"default_model", "default_backend", "media", "download_source",
                                                   "models_dir"};
    std::array<bool, 5> seen{};
    for (const auto& [key, value] : entries) {
        size_t i = 0;
        while (i < keys.size() && keys[i] != key) ++i;
        if (i == keys.size()) continue;
        // A repeated setting is an error even when both values agree; a repeated unknown key
        // passes, since it was skipped above.
        if (seen[i]) return std::unexpected(json::duplicate_field(key));
        seen[i] = true;
        json::Result<void> r;
        switch (i) {
            case 0: r = json::Codec<std::optional<std::string>>::from_value(value, out.default_model); break;
            case 1: r = json::Codec<std::optional<std::string>>::from_value(value, out.default_backend); break;
            case 2: r = json::Codec<MediaConfig>::from_value(value, out.media); break;
            case 3: r = json::Codec<pull::DownloadSourcePref>::from_value(value, out.download_source); break;
            case 4: r = json::Codec<std::optional<std::filesystem::path>>::from_value(value, out.models_dir); break;
        }
        if (!r) return r;
    }
    return {};
}

}  // namespace

json::Result<VestralConfigDocument> engine_config_from_text(std::string_view text) {
    json::Reader r(text);
    VestralConfigDocument doc;
    const auto peek = r.peek_token();
    if (!peek) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (*peek != '{') return std::unexpected(r.invalid_type_here(kDocumentName));
    std::vector<std::pair<std::string, json::Value>> engine_entries;
    auto read = r.map([&]() -> json::Result<void> {
        bool have_preferences = false;
        bool first = true;
        for (;;) {
            auto key = r.next_key(first);
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            // Preferences are decoded straight from the text, while every other value is only
            // parsed and held until the last key. With a wrongly typed `media` ahead of a wrongly
            // typed preference, the preference is therefore the error reported.
            if (**key == "preferences") {
                if (have_preferences) return std::unexpected(r.fix(json::duplicate_field("preferences")));
                if (auto c = r.object_colon(); !c) return c;
                if (auto p = json::Codec<Preferences>::from_text(r, doc.preferences); !p) return p;
                have_preferences = true;
                continue;
            }
            if (auto c = r.object_colon(); !c) return c;
            auto value = r.parse_value();
            if (!value) return std::unexpected(std::move(value.error()));
            engine_entries.emplace_back(std::move(**key), std::move(*value));
        }
        return engine_settings_from(engine_entries, doc.engine);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    if (auto end = r.end(); !end) return std::unexpected(std::move(end.error()));
    return doc;
}

namespace {

// A POSIX path may hold any bytes but a JSON string must be Unicode, and the path codec writes the
// bytes unchanged, so this has to be checked before rendering. An absent path passes.
bool path_is_unicode(const std::optional<std::filesystem::path>& path) {
    return !path || is_valid_utf8(path->native());
}

}  // namespace

std::expected<std::string, std::string> render_engine_config(const VestralConfigDocument& document) {
    if (!path_is_unicode(document.engine.models_dir) || !path_is_unicode(document.preferences.output_dir)) {
        return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    }
    json::Writer w(json::Style::Pretty);
    const VestralConfig& e = document.engine;
    w.begin_object();
    // The five engine keys must match the list in engine_settings_from: a name written here but
    // unknown there would be dropped at the next load.
    w.key("default_model");
    json::write_to(w, e.default_model);
    w.key("default_backend");
    json::write_to(w, e.default_backend);
    w.key("media");
    json::write_to(w, e.media);
    w.key("download_source");
    json::write_to(w, e.download_source);
    w.key("models_dir");
    json::write_to(w, e.models_dir);
    w.key("preferences");
    json::write_to(w, document.preferences);
    w.end_object();
    std::string text = w.take();
    text.push_back('\n');
    return text;
}

namespace {

// config.json's text; none when there is no such file.
std::expected<std::optional<std::string>, EngineConfigError> read_config_text(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (text) return std::move(*text);
    // Only a file that does not exist counts as missing. Any other read failure stays an error, so
    // that an unreadable configuration is not taken for the defaults.
    if (text.error().is_not_found()) return std::nullopt;
    return std::unexpected(EngineConfigError{EngineConfigError::ReadConfig{path, text.error()}});
}

EngineConfigError parse_error(const std::filesystem::path& path, const json::Error& error) {
    return EngineConfigError{EngineConfigError::ParseConfig{path, error.to_string()}};
}

// One preference's place in the preferences, in their object or their positional form;
// `fallback` when the document does not hold it.
template <class T>
json::Result<T> preference_from(const json::Value& document, std::string_view key, T fallback) {
    if (document.as_object() == nullptr) return std::unexpected(json::invalid_type(json::describe(document), kDocumentName));
    const json::Value* preferences = document.find("preferences");
    if (preferences == nullptr) return fallback;
    const json::Value* value = nullptr;
    if (const json::Value::Array* positional = preferences->as_array()) {
        // The positional form holds values in the record's field order, and a short array leaves
        // out the last ones. "inference_threads" is field 17 counting from 0, so an array of 17
        // values ends just before it and gives the fallback.
        const std::size_t at = Preferences::json_record.find(key);
        if (at < positional->size()) value = &(*positional)[at];
    } else if (preferences->as_object() != nullptr) {
        value = preferences->find(key);
    } else {
        return std::unexpected(json::invalid_type(json::describe(*preferences), "struct Preferences"));
    }
    if (value == nullptr) return fallback;
    T read = fallback;
    if (auto r = json::Codec<T>::from_value(*value, read); !r) return std::unexpected(std::move(r.error()));
    return read;
}

// Gives the fallback for a missing file, a missing `preferences` or a missing key. A wrong type
// under another key goes unnoticed, but the whole text must still parse, so a syntax error
// anywhere fails the load.
template <class T>
std::expected<T, EngineConfigError> load_preference(const std::filesystem::path& home, std::string_view key, T fallback) {
    const auto path = home / kConfigFile;
    auto text = read_config_text(path);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return fallback;
    auto document = json::parse(**text);
    if (!document) return std::unexpected(parse_error(path, document.error()));
    auto value = preference_from(*document, key, fallback);
    if (!value) return std::unexpected(parse_error(path, value.error()));
    return *value;
}

std::expected<uint32_t, EngineConfigError> load_limit_seconds(const std::filesystem::path& home, std::string_view key, uint32_t fallback) {
    // Read as an optional so that an unset limit stays distinct from a stored 0: unset becomes the
    // fallback, such as 12 * 3600 = 43200 seconds for media, while 0 is refused.
    auto seconds = load_preference(home, key, std::optional<uint32_t>());
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    if (auto refused = refused_limit_seconds(key, *seconds)) return std::unexpected(std::move(*refused));
    return seconds->value_or(fallback);
}

}  // namespace

std::optional<EngineConfigError> refused_limit_seconds(std::string_view key, std::optional<uint32_t> seconds) {
    // An empty optional also compares unequal to 0, so an unset limit is accepted here.
    if (seconds != 0u) return std::nullopt;
    return EngineConfigError{EngineConfigError::InvalidPreference{std::string(key), "must be at least 1 second"}};
}

std::expected<HistoryRetention, EngineConfigError> load_history_retention(const std::filesystem::path& home) {
    return load_preference(home, "history_retention", default_preferences().history_retention);
}

std::expected<uint32_t, EngineConfigError> load_max_media_duration_seconds(const std::filesystem::path& home) {
    return load_limit_seconds(home, "max_media_duration_seconds", kDefaultMaxMediaDurationSeconds);
}

std::expected<uint32_t, EngineConfigError> load_realtime_idle_timeout_seconds(const std::filesystem::path& home) {
    return load_limit_seconds(home, "realtime_idle_timeout_seconds", kDefaultRealtimeIdleTimeoutSeconds);
}

std::expected<std::optional<uint16_t>, EngineConfigError> load_inference_threads(const std::filesystem::path& home) {
    auto threads = load_preference(home, "inference_threads", std::optional<uint16_t>());
    // A stored 0 becomes none; an empty optional is not equal to 0 and falls through, as does an
    // error.
    if (threads && *threads == uint16_t{0}) return std::nullopt;
    return threads;
}

std::expected<ExecutionTarget, EngineConfigError> load_execution_target(const std::filesystem::path& home) {
    return load_preference(home, "execution_target", ExecutionTarget{});
}

std::expected<VestralConfigDocument, EngineConfigError> load_engine_config(const std::filesystem::path& home) {
    const auto path = home / kConfigFile;
    auto text = read_config_text(path);
    if (!text) return std::unexpected(std::move(text.error()));
    // Defaults are for a missing file only: a file that exists but is empty has no first token and
    // ends as a ParseConfig error.
    if (!*text) return VestralConfigDocument{};
    auto doc = engine_config_from_text(**text);
    if (!doc) return std::unexpected(parse_error(path, doc.error()));
    const auto& source = doc->engine.download_source;
    if (source.mode == pull::DownloadSourcePref::Mode::Pinned && source.source == pull::DownloadSource::ModelScope) {
        return std::unexpected(EngineConfigError{EngineConfigError::UnsupportedDownloadSource{"modelscope"}});
    }
    // `source` refers into `doc`, so the move has to come after the last use of it.
    return std::move(*doc);
}

std::expected<void, EngineConfigError> save_engine_config(const std::filesystem::path& home,
                                                          const VestralConfigDocument& document) {
    // The home and the configuration are the user's alone, whichever process writes them.
    if (auto made = create_dir_all(home, kPrivateFolderMode); !made) {
        return std::unexpected(EngineConfigError{EngineConfigError::CreateHomeDir{home, made.error()}});
    }
    // Rendering comes before the write, so a path that cannot be rendered leaves an existing
    // config.json as it was.
    auto text = render_engine_config(document);
    if (!text) return std::unexpected(EngineConfigError{EngineConfigError::SerializeConfig{text.error()}});
    auto path = home / kConfigFile;
    if (auto written = write_file_atomically(path, *text, kPrivateFileMode); !written) {
        return std::unexpected(EngineConfigError{EngineConfigError::WriteConfig{path, written.error()}});
    }
    return {};
}

}  // namespace vestral::config
