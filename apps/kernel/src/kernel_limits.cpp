#include "kernel_limits.h"

#include <iostream>

#include "config/engine_config.h"

namespace vestral::kernel {
namespace {

using Loader = std::expected<uint32_t, config::EngineConfigError> (*)(const std::filesystem::path&);

std::chrono::seconds configured_limit(const std::optional<std::filesystem::path>& home, Loader load, uint32_t fallback) {
    if (!home) return std::chrono::seconds(fallback);
    auto limit = load(*home);
    if (limit) return std::chrono::seconds(*limit);
    std::cerr << "vestral: " << limit.error().to_string() << "; the default of " << fallback << " s applies" << std::endl;
    return std::chrono::seconds(fallback);
}

}  // namespace

std::chrono::seconds max_media_duration(const std::optional<std::filesystem::path>& home) {
    return configured_limit(home, &config::load_max_media_duration_seconds, config::kDefaultMaxMediaDurationSeconds);
}

std::chrono::seconds realtime_idle_timeout(const std::optional<std::filesystem::path>& home) {
    return configured_limit(home, &config::load_realtime_idle_timeout_seconds, config::kDefaultRealtimeIdleTimeoutSeconds);
}

std::optional<std::uint16_t> preferred_inference_threads(const std::optional<std::filesystem::path>& home) {
    if (!home) return std::nullopt;
    auto threads = config::load_inference_threads(*home);
    if (threads) return *threads;
    std::cerr << "vestral: " << threads.error().to_string() << "; the engine's own thread count applies" << std::endl;
    return std::nullopt;
}

config::ExecutionTarget preferred_execution_target(const std::optional<std::filesystem::path>& home) {
    if (!home) return {};
    auto target = config::load_execution_target(*home);
    if (target) return *target;
    std::cerr << "vestral: " << target.error().to_string() << "; the auto execution target applies" << std::endl;
    return {};
}

}  // namespace vestral::kernel
