/*
 * Times the stages of a decode and prints them to standard error. profile_stage_start hands the
 * caller a start time while the profile is on, and the three printing functions take that timer
 * back and return at once when it is empty, so call sites need no test of their own. A line covers
 * the time from its timer's start to the moment it is formatted.
 */
#include "models/qwen_decoder/decode_profile.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "models/qwen_decoder/decoder_runtime.h"

namespace vestral::models::qwen_decoder {

namespace {

// One write per line, so lines of concurrent requests interleave whole.
void profile_line(const std::string& line) {
    // The callers' formats already end in a newline, and fputs adds none.
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

// Whole seconds are split off first and the rest is cut, not rounded: 1,500,002,999 ns gives 1 ×
// 1,000,000 + 500,002 = 1,500,002. `elapsed` must not be negative, since both casts are to
// unsigned.
std::uint64_t qwen_profile_micros(std::chrono::nanoseconds elapsed) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = elapsed - seconds;
    return static_cast<std::uint64_t>(seconds.count()) * 1'000'000u + static_cast<std::uint64_t>(nanos.count()) / 1000u;
}

std::uint64_t qwen_micros_since(std::chrono::steady_clock::time_point start) { return qwen_profile_micros(std::chrono::steady_clock::now() - start); }

QwenProfileTimer profile_stage_start() {
    if (!qwen_decode_profile_enabled()) return std::nullopt;
    return std::chrono::steady_clock::now();
}

void profile_stage_end(std::string_view stage, const QwenProfileTimer& timer) {
    if (!timer) return;
    profile_line(fmt::format("vestral_qwen_decode_profile: stage={} total_us={}\n", stage, qwen_micros_since(*timer)));
}

void profile_prefill_chunk(const QwenProfileTimer& timer, std::uint64_t position_offset, std::uint64_t chunk_len) {
    if (!timer) return;
    profile_line(fmt::format("vestral_qwen_decode_profile: stage=prefill_chunk position_offset={} chunk_len={} total_us={}\n",
                             position_offset, chunk_len, qwen_micros_since(*timer)));
}

void profile_decode_step(const QwenProfileTimer& timer, std::uint64_t cache_position, std::uint64_t layers, std::uint64_t build_us,
                         std::uint64_t compute_us, bool token_ids) {
    if (!timer) return;
    profile_line(fmt::format("vestral_qwen_decode_profile: cache_position={} layers={} total_us={} build_us={} compute_us={}{}\n",
                             cache_position, layers, qwen_micros_since(*timer), build_us, compute_us, token_ids ? " input=token_ids" : ""));
}

}  // namespace vestral::models::qwen_decoder
