/*
 * Reads settings from the home's configuration and absorbs every load failure, so callers get a
 * value or a default and no error. The lookups share one pattern: no home gives the default
 * silently, a loaded value is used, and a load error is logged before the default is returned.
 * Nothing is kept between calls.
 */
#include "kernel_limits.h"

#include <fmt/format.h>

#include "common/log_redaction.h"
#include "config/engine_config.h"

namespace vestral::kernel {
namespace {

using Loader = std::expected<uint32_t, config::EngineConfigError> (*)(const std::filesystem::path&);

// `load` and `fallback` must belong to the same setting, in whole seconds: with a fallback of 600,
// a loaded 90 gives 90 s and a failed load gives 600 s.
std::chrono::seconds configured_limit(const std::optional<std::filesystem::path>& home, Loader load, uint32_t fallback) {
    if (!home) return std::chrono::seconds(fallback);
    auto limit = load(*home);
    if (limit) return std::chrono::seconds(*limit);
    log_redaction::write_log_line(fmt::format("vestral: {}; the default of {} s applies", limit.error().to_string(), fallback));
    return std::chrono::seconds(fallback);
}

}  // namespace

std::chrono::seconds max_media_duration(const std::optional<std::filesystem::path>& home) {
    return configured_limit(home, &config::load_max_media_duration_seconds, config::kDefaultMaxMediaDurationSeconds);
}

std::chrono::seconds realtime_idle_timeout(const std::optional<std::filesystem::path>& home) {
    return configured_limit(home, &config::load_realtime_idle_timeout_seconds, config::kDefaultRealtimeIdleTimeoutSeconds);
}

// No value comes back both without a home and after a failed load; only the second is logged.
std::optional<std::uint16_t> preferred_inference_threads(const std::optional<std::filesystem::path>& home) {
    if (!home) return std::nullopt;
    auto threads = config::load_inference_threads(*home);
    if (threads) return *threads;
    log_redaction::write_log_line("vestral: " + threads.error().to_string() + "; the engine's own thread count applies");
    return std::nullopt;
}

config::ExecutionTarget preferred_execution_target(const std::optional<std::filesystem::path>& home) {
    if (!home) return {};
    auto target = config::load_execution_target(*home);
    if (target) return *target;
    log_redaction::write_log_line("vestral: " + target.error().to_string() + "; the auto execution target applies");
    return {};
}

namespace {

// Loads the whole document even for one field, so a document that fails to load puts every
// preference read through here back to its default, not just the faulty one.
config::Preferences preferences(const std::optional<std::filesystem::path>& home) {
    if (!home) return {};
    auto document = config::load_engine_config(*home);
    if (document) return document->preferences;
    log_redaction::write_log_line("vestral: " + document.error().to_string() + "; the default preferences apply");
    return {};
}

}  // namespace

config::VoiceIdEmbedder preferred_voice_id_embedder(const std::optional<std::filesystem::path>& home) { return preferences(home).voice_id_embedder; }
config::VoiceIdSegmenter preferred_voice_id_segmenter(const std::optional<std::filesystem::path>& home) { return preferences(home).voice_id_segmenter; }

// No value and zero are opposites here: Never gives no value, while Now gives a delay of 0 s.
// Callers must test for presence, not for a nonzero count.
std::optional<std::chrono::seconds> idle_unload_delay(const std::optional<std::filesystem::path>& home) {
    using U = config::IdleUnload;
    switch (preferences(home).idle_unload) {
        case U::Never: return std::nullopt;
        case U::Now: return std::chrono::seconds(0);
        case U::TwoMinutes: return std::chrono::minutes(2);
        case U::TenMinutes: return std::chrono::minutes(10);
        case U::OneHour: return std::chrono::hours(1);
    }
    // Reached only by a value that matches no case above; it gets the ten-minute delay rather than
    // none.
    return std::chrono::minutes(10);
}

}  // namespace vestral::kernel
