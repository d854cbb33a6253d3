#pragma once
// A forced-aligner request's words and prompt: each transcript word cut into the pieces the aligner
// times (letters, numbers and apostrophes kept, every CJK character a piece of its own), and the
// prompt of the audio span followed by each piece's tokens and its two <timestamp> tokens, with the
// request's limits checked before any network runs.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoding/alignment_words.h"
#include "models/qwen/forced_aligner_pack.h"
#include "models/qwen/tokenizer.h"

namespace vestral::models::qwen {

struct ForcedAlignerPieces {
    std::vector<std::string> pieces;
    std::vector<std::size_t> word_of_piece;  // the transcript word each piece belongs to
};

// Japanese and Korean need a word segmenter the aligner does not have; a word left with no piece is
// not timed, and no piece at all is the empty-transcript failure.
std::expected<ForcedAlignerPieces, ForcedAlignerError> forced_aligner_pieces(std::span<const decoding::AlignmentWord> words,
                                                                             std::optional<std::string_view> language);

// Audio longer than classes × segment time cannot be timed without wrapping.
std::expected<void, ForcedAlignerError> check_forced_aligner_grid(const ForcedAlignerConfig& config, std::uint64_t samples);

struct ForcedAlignerPrompt {
    std::vector<std::uint32_t> token_ids;
    std::uint64_t audio_span_start = 0;           // the first audio pad
    std::vector<std::uint64_t> timestamp_positions;  // two per piece, in order
};

// audio start, `audio_rows` pads, audio end, then every piece's tokens and two <timestamp>; longer
// than the decoder's context is refused with both counts.
std::expected<ForcedAlignerPrompt, ForcedAlignerError> build_forced_aligner_prompt(const ForcedAlignerConfig& config,
                                                                                   const Qwen3AsrTokenizer& tokenizer,
                                                                                   std::uint64_t audio_rows,
                                                                                   std::span<const std::string> pieces);

}  // namespace vestral::models::qwen
