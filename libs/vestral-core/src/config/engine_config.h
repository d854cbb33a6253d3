#pragma once
// config.json: the engine settings at the top level plus the user's preferences.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/io_error.h"
#include "config/transcript.h"
#include "pull/pull_spec.h"

namespace vestral::config {

enum class VoiceIdSegmenter : uint8_t { Auto, Segmentation30 };
enum class VoiceIdEmbedder : uint8_t { Redimnet2, Wespeaker };
enum class Theme : uint8_t { Light, Dark, System };
enum class UiDensity : uint8_t { Compact, Comfortable };
enum class HistoryRetention : uint8_t { Off, Last5, Week, Month, Quarter, Year, Forever };
enum class IdleUnload : uint8_t { Never, Now, TwoMinutes, TenMinutes, OneHour };

struct MediaConfig {
    std::optional<std::string> ffmpeg_bin;
    bool operator==(const MediaConfig&) const = default;
};

struct VestralConfig {
    std::optional<std::string> default_model;
    std::optional<std::string> default_backend = std::string("native");
    MediaConfig media;
    pull::DownloadSourcePref download_source;
    std::optional<std::filesystem::path> models_dir;
    bool operator==(const VestralConfig&) const = default;
};

std::string default_dictation_shortcut();

struct Preferences {
    uint32_t version = 1;
    std::optional<std::string> language;
    bool diarize = false;
    VoiceIdSegmenter voice_id_segmenter = VoiceIdSegmenter::Auto;
    VoiceIdEmbedder voice_id_embedder = VoiceIdEmbedder::Redimnet2;
    bool word_timestamps = false;
    bool auto_save = false;
    bool launch_at_login = false;
    bool tray_icon = true;
    std::optional<std::filesystem::path> output_dir;
    std::vector<std::string> hotwords;
    std::optional<float> hotword_boost;
    Theme theme = Theme::System;
    std::optional<std::string> accent_color;
    UiDensity density = UiDensity::Comfortable;
    std::string dictation_shortcut = default_dictation_shortcut();
    bool push_to_talk = true;
    std::optional<uint16_t> inference_threads;
    pull::QuantPreference quant_preference;
    ExecutionTarget execution_target;
    HistoryRetention history_retention = HistoryRetention::Last5;
    IdleUnload idle_unload = IdleUnload::TenMinutes;
    bool operator==(const Preferences&) const = default;
};

struct VestralConfigDocument {
    VestralConfig engine;
    Preferences preferences;
    bool operator==(const VestralConfigDocument&) const = default;
};

VestralConfig default_engine_config();
Preferences default_preferences();

struct EngineConfigError {
    struct UnknownConfigKey { std::string key; };
    struct UnsupportedBackend { std::string backend; };
    struct UnsupportedDownloadSource { std::string source; };
    struct BackendNotPersistable { std::string backend; };
    struct UnsupportedPreferencesSchemaVersion { uint32_t found, expected; };
    struct InvalidPreference { std::string key, reason; };
    struct UnknownModel { std::string model; };
    struct ModelReference { std::string text; };  // the wrapped error's own display
    struct Catalog { std::string text; };
    struct ReadConfig { std::filesystem::path path; IoError error; };
    struct ParseConfig { std::filesystem::path path; std::string error; };
    struct CreateHomeDir { std::filesystem::path path; IoError error; };
    struct SerializeConfig { std::string error; };
    struct WriteConfig { std::filesystem::path path; IoError error; };

    std::variant<UnknownConfigKey, UnsupportedBackend, UnsupportedDownloadSource, BackendNotPersistable,
                 UnsupportedPreferencesSchemaVersion, InvalidPreference, UnknownModel, ModelReference, Catalog,
                 ReadConfig, ParseConfig, CreateHomeDir, SerializeConfig, WriteConfig>
        kind;

    std::string to_string() const;
};

inline std::string fmt_engine_config_error(const EngineConfigError& error) { return error.to_string(); }

std::expected<VestralConfigDocument, EngineConfigError> load_engine_config(const std::filesystem::path& home);
std::expected<void, EngineConfigError> save_engine_config(const std::filesystem::path& home,
                                                          const VestralConfigDocument& document);

// The pretty text save_engine_config writes (without touching disk), or the rendering error.
std::expected<std::string, std::string> render_engine_config(const VestralConfigDocument& document);

}  // namespace vestral::config
