/*
 * Turns each kind of EngineConfigError into the message shown to a user. The variant's active
 * alternative picks the lambda, which formats that alternative's own fields; wrapped I/O errors
 * add their own text at the end.
 */
#include <fmt/format.h>

#include "common/overloaded.h"
#include "config/engine_config.h"

namespace vestral::config {

// There is no catch-all lambda, so a new alternative in `kind` does not compile until it gets a
// message here. A media limit of 0, for example, arrives as InvalidPreference and reads "Invalid
// preference 'max_media_duration_seconds': must be at least 1 second".
std::string EngineConfigError::to_string() const {
    using E = EngineConfigError;
    return std::visit(
        Overloaded{
            [](const E::UnknownConfigKey& e) {
                return fmt::format("Unknown config key '{}'. Use one of: {}.", e.key,
                                   "default_model, default_backend, media.ffmpeg_bin, download_source");
            },
            [](const E::UnsupportedBackend& e) {
                return fmt::format("Unsupported backend '{}'. Use one of: {}.", e.backend, "mock, native");
            },
            [](const E::UnsupportedDownloadSource& e) {
                return fmt::format(
                    "Unsupported download source '{}'. Use one of: auto, china, global, hf, hf-mirror, weights.",
                    e.source);
            },
            [](const E::BackendNotPersistable& e) {
                // The text holds a line break, so whoever prints it must allow for more than one
                // line.
                return fmt::format(
                    "Backend '{}' cannot be persisted as default_backend.\nUse `default_backend=mock` and pass "
                    "`--backend native` explicitly when you need local GGUF runtime execution with fail-closed "
                    "behavior.",
                    e.backend);
            },
            [](const E::UnsupportedPreferencesSchemaVersion& e) {
                return fmt::format("Unsupported preferences schema version {}. Expected version {}.", e.found,
                                   e.expected);
            },
            [](const E::InvalidPreference& e) { return fmt::format("Invalid preference '{}': {}", e.key, e.reason); },
            [](const E::UnknownModel& e) {
                // Also a two-line message: the model as it was given, then the command that lists
                // the valid ones.
                return fmt::format("Unknown model: {}\nRun `vestral list` to see available models.", e.model);
            },
            [](const E::ModelReference& e) { return e.text; },
            [](const E::Catalog& e) { return e.text; },
            [](const E::ReadConfig& e) {
                return fmt::format("Could not read config file '{}': {}", e.path.string(), e.error.to_string());
            },
            [](const E::ParseConfig& e) {
                // `error` is already text here, because parse_error flattened the JSON error; the
                // I/O alternatives keep an IoError and convert it only now.
                return fmt::format("Could not parse config file '{}': {}", e.path.string(), e.error);
            },
            [](const E::CreateHomeDir& e) {
                return fmt::format("Could not create Vestral home directory '{}': {}", e.path.string(),
                                   e.error.to_string());
            },
            [](const E::SerializeConfig& e) { return fmt::format("Could not serialize config: {}", e.error); },
            [](const E::WriteConfig& e) {
                return fmt::format("Could not write config file '{}': {}", e.path.string(), e.error.to_string());
            },
        },
        kind);
}

}  // namespace vestral::config
