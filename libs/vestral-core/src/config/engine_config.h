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
#include "config/path_json.h"
#include "config/transcript.h"
#include "config/transcript_json.h"
#include "json/record.h"
#include "pull/download_source_json.h"
#include "pull/pull_spec.h"
#include "pull/quant_preference_json.h"

namespace vestral::config {

enum class VoiceIdSegmenter : uint8_t { Auto, Segmentation30 };
enum class VoiceIdEmbedder : uint8_t { Redimnet2, Wespeaker };
enum class Theme : uint8_t { Light, Dark, System };
enum class UiDensity : uint8_t { Compact, Comfortable };
enum class HistoryRetention : uint8_t { Off, Last5, Week, Month, Quarter, Year, Forever };
enum class IdleUnload : uint8_t { Never, Now, TwoMinutes, TenMinutes, OneHour };

constexpr auto json_variants(VoiceIdSegmenter) {
    return std::array<json::Variant<VoiceIdSegmenter>, 2>{
        {{"auto", VoiceIdSegmenter::Auto}, {"segmentation_3_0", VoiceIdSegmenter::Segmentation30}}};
}
constexpr auto json_variants(VoiceIdEmbedder) {
    return std::array<json::Variant<VoiceIdEmbedder>, 2>{
        {{"redimnet2", VoiceIdEmbedder::Redimnet2}, {"wespeaker", VoiceIdEmbedder::Wespeaker}}};
}
constexpr auto json_variants(Theme) {
    return std::array<json::Variant<Theme>, 3>{{{"light", Theme::Light}, {"dark", Theme::Dark}, {"system", Theme::System}}};
}
constexpr auto json_variants(UiDensity) {
    return std::array<json::Variant<UiDensity>, 2>{
        {{"compact", UiDensity::Compact}, {"comfortable", UiDensity::Comfortable}}};
}
// "never" is an older name of "forever"; it is read, never written.
constexpr auto json_variants(HistoryRetention) {
    return std::array<json::Variant<HistoryRetention>, 8>{{{"off", HistoryRetention::Off},
                                                           {"last5", HistoryRetention::Last5},
                                                           {"week", HistoryRetention::Week},
                                                           {"month", HistoryRetention::Month},
                                                           {"quarter", HistoryRetention::Quarter},
                                                           {"year", HistoryRetention::Year},
                                                           {"forever", HistoryRetention::Forever},
                                                           {"never", HistoryRetention::Forever}}};
}
constexpr auto json_variants(IdleUnload) {
    return std::array<json::Variant<IdleUnload>, 5>{{{"never", IdleUnload::Never},
                                                     {"now", IdleUnload::Now},
                                                     {"2m", IdleUnload::TwoMinutes},
                                                     {"10m", IdleUnload::TenMinutes},
                                                     {"1h", IdleUnload::OneHour}}};
}

struct MediaConfig {
    std::optional<std::string> ffmpeg_bin;
    bool operator==(const MediaConfig&) const = default;

    static constexpr auto json_record =
        json::record("MediaConfig", json::lenient, json::field("ffmpeg_bin", &MediaConfig::ffmpeg_bin, json::defaulted()));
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
    // Kernel limits, written only once set: the longest audio a file transcription decodes, and
    // how long a realtime session may go without audio before it is ended.
    std::optional<uint32_t> max_media_duration_seconds;
    std::optional<uint32_t> realtime_idle_timeout_seconds;
    bool operator==(const Preferences&) const = default;

    // Every key may be missing and takes its default; unknown keys are skipped.
    static constexpr auto json_record = json::record(
        "Preferences", json::lenient, json::field("version", &Preferences::version, json::defaulted(1u)),
        json::field("language", &Preferences::language, json::defaulted()),
        json::field("diarize", &Preferences::diarize, json::defaulted()),
        json::field("voice_id_segmenter", &Preferences::voice_id_segmenter, json::defaulted()),
        json::field("voice_id_embedder", &Preferences::voice_id_embedder, json::defaulted()),
        json::field("word_timestamps", &Preferences::word_timestamps, json::defaulted()),
        json::field("auto_save", &Preferences::auto_save, json::defaulted()),
        json::field("launch_at_login", &Preferences::launch_at_login, json::defaulted()),
        json::field("tray_icon", &Preferences::tray_icon, json::defaulted(true)),
        json::field("output_dir", &Preferences::output_dir, json::defaulted()),
        json::field("hotwords", &Preferences::hotwords, json::defaulted()),
        json::field("hotword_boost", &Preferences::hotword_boost, json::defaulted()),
        json::field("theme", &Preferences::theme, json::defaulted(Theme::System)),
        json::field("accent_color", &Preferences::accent_color, json::defaulted()),
        json::field("density", &Preferences::density, json::defaulted(UiDensity::Comfortable)),
        json::field("dictation_shortcut", &Preferences::dictation_shortcut, json::defaulted(&default_dictation_shortcut)),
        json::field("push_to_talk", &Preferences::push_to_talk, json::defaulted(true)),
        json::field("inference_threads", &Preferences::inference_threads, json::defaulted()),
        json::field("quant_preference", &Preferences::quant_preference, json::defaulted(),
                    json::with<pull::QuantPreferenceCodec>),
        json::field("execution_target", &Preferences::execution_target, json::defaulted()),
        json::field("history_retention", &Preferences::history_retention, json::defaulted(HistoryRetention::Last5)),
        json::field("idle_unload", &Preferences::idle_unload, json::defaulted(IdleUnload::TenMinutes)),
        json::field("max_media_duration_seconds", &Preferences::max_media_duration_seconds, json::defaulted(), json::omit_if_absent),
        json::field("realtime_idle_timeout_seconds", &Preferences::realtime_idle_timeout_seconds, json::defaulted(),
                    json::omit_if_absent));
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
// The history retention preference read on its own, so that an invalid value elsewhere in
// config.json does not hide it; the default when the file or the key is missing.
std::expected<HistoryRetention, EngineConfigError> load_history_retention(const std::filesystem::path& home);

inline constexpr uint32_t kDefaultMaxMediaDurationSeconds = 12 * 3600;
inline constexpr uint32_t kDefaultRealtimeIdleTimeoutSeconds = 5 * 60;
// The kernel limits read on their own in the same way; 0 is refused as an invalid preference.
std::expected<uint32_t, EngineConfigError> load_max_media_duration_seconds(const std::filesystem::path& home);
std::expected<uint32_t, EngineConfigError> load_realtime_idle_timeout_seconds(const std::filesystem::path& home);
// The refusal of a kernel limit that is set to 0, for readers and writers alike.
std::optional<EngineConfigError> refused_limit_seconds(std::string_view key, std::optional<uint32_t> seconds);
// The CPU threads a transcription asks for, read on its own in the same way; none (null, 0, or
// no file or key) leaves the count to the engine.
std::expected<std::optional<uint16_t>, EngineConfigError> load_inference_threads(const std::filesystem::path& home);
// Where transcriptions run, read on its own in the same way; "auto" when no file or key says.
std::expected<ExecutionTarget, EngineConfigError> load_execution_target(const std::filesystem::path& home);
std::expected<void, EngineConfigError> save_engine_config(const std::filesystem::path& home,
                                                          const VestralConfigDocument& document);

// Reads config.json's text: one object whose engine settings stand beside `preferences`.
json::Result<VestralConfigDocument> engine_config_from_text(std::string_view text);

// The pretty text save_engine_config writes (without touching disk), or the rendering error.
std::expected<std::string, std::string> render_engine_config(const VestralConfigDocument& document);

}  // namespace vestral::config
