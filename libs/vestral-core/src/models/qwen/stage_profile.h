#pragma once
// The request's stage profile: with VESTRAL_QWEN_DECODE_PROFILE on, each stage's time goes to
// standard error as "vestral_qwen_decode_profile: ..." lines; with it off no clock is read.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestral::models::qwen {

using QwenProfileTimer = std::optional<std::chrono::steady_clock::time_point>;

// Whole microseconds: seconds × 1,000,000 + nanoseconds / 1000.
std::uint64_t qwen_profile_micros(std::chrono::nanoseconds elapsed);

// Present only when the switch is on.
QwenProfileTimer profile_stage_start();
// "vestral_qwen_decode_profile: stage={} total_us={}" for a present timer.
void profile_stage_end(std::string_view stage, const QwenProfileTimer& timer);
// Any other profile line (its text after the prefix) for a present timer.
void profile_line(const QwenProfileTimer& timer, const std::string& text);

}  // namespace vestral::models::qwen
