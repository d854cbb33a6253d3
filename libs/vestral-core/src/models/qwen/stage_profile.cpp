/*
 * Times stages of a request and prints them to standard error, with an empty timer standing for
 * profiling switched off.
 */
#include "models/qwen/stage_profile.h"

#include <fmt/format.h>

#include <cstdio>

#include "models/qwen_decoder/decoder_runtime.h"

namespace vestral::models::qwen {

std::uint64_t qwen_profile_micros(std::chrono::nanoseconds elapsed) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = elapsed - seconds;
    // Drops the part below a microsecond: 2,000,001,999 ns gives 2,000,000 + 1 = 2,000,001.
    return static_cast<std::uint64_t>(seconds.count()) * 1'000'000u + static_cast<std::uint64_t>(nanos.count()) / 1000u;
}

QwenProfileTimer profile_stage_start() {
    // The switch is read here, so a stage begun while it was off stays silent to its end.
    if (!qwen_decoder::qwen_decode_profile_enabled()) return std::nullopt;
    return std::chrono::steady_clock::now();
}

void profile_line(const QwenProfileTimer& timer, const std::string& text) {
    if (!timer) return;
    std::fputs(fmt::format("vestral_qwen_decode_profile: {}\n", text).c_str(), stderr);
}

void profile_stage_end(std::string_view stage, const QwenProfileTimer& timer) {
    if (!timer) return;
    profile_line(timer, fmt::format("stage={} total_us={}", stage, qwen_profile_micros(std::chrono::steady_clock::now() - *timer)));
}

}  // namespace vestral::models::qwen
