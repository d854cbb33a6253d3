#pragma once
// The decode profile of the families on the shared decoder: with VESTRAL_QWEN_DECODE_PROFILE on
// (read once per process) each stage, prefill chunk and decode step writes one line to standard
// error in whole microseconds; with it off no clock is read and nothing is formatted.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vestral::models::qwen_decoder {

using QwenProfileTimer = std::optional<std::chrono::steady_clock::time_point>;

// Whole microseconds: seconds × 1,000,000 + nanoseconds / 1000.
std::uint64_t qwen_profile_micros(std::chrono::nanoseconds elapsed);
// The same from `start` to now.
std::uint64_t qwen_micros_since(std::chrono::steady_clock::time_point start);

// The current instant when the profile is on, else nothing.
QwenProfileTimer profile_stage_start();

// "vestral_qwen_decode_profile: stage={} total_us={}"; nothing for an absent timer.
void profile_stage_end(std::string_view stage, const QwenProfileTimer& timer);

// "... stage=prefill_chunk position_offset={} chunk_len={} total_us={}".
void profile_prefill_chunk(const QwenProfileTimer& timer, std::uint64_t position_offset, std::uint64_t chunk_len);

// "... cache_position={} layers={} total_us={} build_us={} compute_us={}", with " input=token_ids"
// on the resident token path.
void profile_decode_step(const QwenProfileTimer& timer, std::uint64_t cache_position, std::uint64_t layers, std::uint64_t build_us,
                         std::uint64_t compute_us, bool token_ids);

}  // namespace vestral::models::qwen_decoder
