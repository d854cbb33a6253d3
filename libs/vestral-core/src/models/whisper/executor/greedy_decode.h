#pragma once
// Whisper's side of the shared seq2seq greedy decode: its error texts, the conversion of a greedy
// failure into an executor error, and the check that a planned decoder state holds a request's
// prompt and generation budget.
#include <cstdint>
#include <expected>
#include <string>

#include "decoding/seq2seq_greedy.h"
#include "models/whisper/import/errors.h"

namespace vestral::models::whisper {

inline constexpr std::string_view kWhisperGreedyPolicy = "whisper.greedy.seq2seq.v1";

// The shared greedy error under Whisper's name ("whisper greedy decode ...").
std::string fmt_whisper_greedy_decode_error(const decoding::Seq2SeqGreedyDecodeError& error);

WhisperExecutorError greedy_error_to_executor_error(const decoding::Seq2SeqGreedyDecodeError& error);

struct Seq2SeqStateAxis {
    std::uint64_t logical_positions = 0;
    std::uint64_t resident_positions = 0;
    std::uint64_t hard_position_cap = 0;
};

struct WhisperGreedyScheduleRequest {
    std::uint64_t prompt_tokens = 0;          // K
    std::uint64_t max_generated_tokens = 0;   // M
    std::uint64_t semantic_context = 0;       // L, max_target_positions
    Seq2SeqStateAxis self_attention;
    Seq2SeqStateAxis cross_attention;
    std::uint64_t encoder_frames = 0;         // F
};

// Success, or the first check the planned state fails, as its message.
std::expected<void, std::string> plan_whisper_greedy_schedule(const WhisperGreedyScheduleRequest& request);

}  // namespace vestral::models::whisper
