#pragma once
// Live-session input for executor tests: PCM16 pushed into a decode worker as 20 ms frames.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "registry/decode_worker.h"

namespace vestral::testing {

// f32 samples as a 16-bit capture gives them: clamped to [-1, 32767/32768] and scaled by 32768.
std::vector<std::int16_t> pcm16_samples(std::span<const float> samples);

// Pushes 16 kHz mono samples into the worker in 20 ms frames (a trailing partial frame is left
// out), finishes it and joins the texts of its finals; the error is a finished text.
std::expected<std::string, std::string> streamed_final_text(streaming::StreamingDecodeWorker& worker, std::span<const std::int16_t> samples);

}  // namespace vestral::testing
