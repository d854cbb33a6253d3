#pragma once
// Which way a request's CTC output is decoded: the full logits matrix (phrase bias, accelerators,
// small outputs) or the greedy decode fed chunk by chunk (large vocabularies on the CPU).
#include <cstdint>
#include <span>
#include <vector>

namespace vestral::models::sensevoice {

// The logits the CPU path holds whole: 32 MiB of f32.
inline constexpr std::uint64_t kSenseVoiceFullLogitsValues = 0x800000;
inline constexpr std::uint64_t kSenseVoicePromptRows = 4;

enum class SenseVoiceDecodePath : std::uint8_t { FullLogits, StreamedGreedy };

// rows = features / max(feature_dim, 1); full when biased, off the CPU, or (rows + 4) * vocab fits the cap.
SenseVoiceDecodePath choose_sensevoice_decode_path(std::uint64_t feature_values, std::uint64_t feature_dim, std::uint64_t vocab_size,
                                                   bool cpu_runner, bool phrase_bias);

struct LogitRowView {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    friend bool operator==(const LogitRowView&, const LogitRowView&) = default;
};

// Rows [first, end) of a flat row-major matrix of `width` wide rows.
std::vector<LogitRowView> sensevoice_logit_rows(std::span<const float> logits, std::uint64_t width, std::uint64_t first, std::uint64_t end);

}  // namespace vestral::models::sensevoice
