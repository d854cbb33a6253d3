/*
 * Cuts transcript words into pieces of text, then lays out the token prompt that carries the audio
 * span and those pieces. The cutting comes first and keeps the index of the source word beside
 * each piece, so that times found per piece can be folded back into words. The prompt builder
 * takes those pieces with the encoder's row count, and records where each timestamp token lands
 * for the later reading of hidden states.
 */
#include "models/qwen/forced_aligner_prompt.h"

#include "decoding/unicode_classes.h"

namespace vestral::models::qwen {

namespace {

using PromptError = ForcedAlignerError;

// Case is folded first and the prefixes include the hyphen, so "JA-jp" matches while "jav" does
// not.
bool japanese_or_korean(std::string_view language) {
    const std::string lower = decoding::full_lower_case(language);
    return lower == "ja" || lower == "ko" || lower == "japanese" || lower == "korean" || lower.starts_with("ja-") || lower.starts_with("ko-");
}

// A word's pieces: runs of kept characters, with each CJK character standing alone.
void cut_word(std::string_view word, std::size_t index, ForcedAlignerPieces& out) {
    // A dropped character does not end the run: "well-known" becomes the one piece "wellknown",
    // while "A中b" becomes "A", "中" and "b".
    std::string run;
    auto close = [&] {
        if (run.empty()) return;
        out.pieces.push_back(std::move(run));
        out.word_of_piece.push_back(index);
        // A moved-from string has an unspecified value, so it is emptied before the next run is
        // collected.
        run.clear();
    };
    for (const decoding::ScalarAt& s : decoding::utf8_scalars(word)) {
        const std::string_view character = word.substr(s.offset, s.length);
        if (decoding::is_cjk_ideograph(s.value)) {
            close();
            run = character;
            close();
        } else if (s.value == '\'' || decoding::is_unicode_letter(s.value) || decoding::is_unicode_number(s.value)) {
            run += character;
        }
    }
    close();
}

}  // namespace

std::expected<ForcedAlignerPieces, ForcedAlignerError> forced_aligner_pieces(std::span<const decoding::AlignmentWord> words,
                                                                             std::optional<std::string_view> language) {
    if (language && japanese_or_korean(*language)) {
        return std::unexpected(PromptError{PromptError::TextProcessing{ForcedAlignerTextError{ForcedAlignerTextError::JapaneseOrKorean{}}}});
    }
    ForcedAlignerPieces out;
    for (std::size_t i = 0; i < words.size(); ++i) cut_word(words[i].core, i, out);
    if (out.pieces.empty()) return std::unexpected(PromptError{PromptError::EmptyTranscript{}});
    return out;
}

std::expected<void, ForcedAlignerError> check_forced_aligner_grid(const ForcedAlignerConfig& config, std::uint64_t samples) {
    // With 5000 classes of 80 ms the grid spans 400 s, and audio of exactly that length still
    // passes. The rate must not be zero, which build_forced_aligner_runtime checks.
    const double audio_seconds = static_cast<double>(samples) / static_cast<double>(config.sample_rate_hz);
    const double grid_seconds = static_cast<double>(config.classify_num) * static_cast<double>(config.timestamp_segment_time_ms) / 1000.0;
    if (audio_seconds <= grid_seconds) return {};
    return std::unexpected(PromptError{PromptError::TimestampGrid{audio_seconds, grid_seconds, config.classify_num, config.timestamp_segment_time_ms}});
}

std::expected<ForcedAlignerPrompt, ForcedAlignerError> build_forced_aligner_prompt(const ForcedAlignerConfig& config,
                                                                                   const Qwen3AsrTokenizer& tokenizer,
                                                                                   std::uint64_t audio_rows,
                                                                                   std::span<const std::string> pieces) {
    ForcedAlignerPrompt prompt;
    prompt.token_ids.push_back(config.audio_start_token_id);
    prompt.audio_span_start = 1;
    prompt.token_ids.insert(prompt.token_ids.end(), audio_rows, config.audio_pad_token_id);
    prompt.token_ids.push_back(config.audio_end_token_id);
    for (const std::string& piece : pieces) {
        auto ids = encode_qwen3_asr_text(tokenizer, piece);
        if (!ids) return std::unexpected(PromptError{PromptError::Tokenizer{std::move(ids.error())}});
        prompt.token_ids.insert(prompt.token_ids.end(), ids->begin(), ids->end());
        for (int k = 0; k < 2; ++k) {
            // Taken before the push, so it is the index of the timestamp token itself. With three
            // audio rows and a first piece of two tokens, the pads sit at 1 to 3, the audio end at
            // 4, the piece at 5 and 6, and its timestamps at 7 and 8.
            prompt.timestamp_positions.push_back(prompt.token_ids.size());
            prompt.token_ids.push_back(config.timestamp_token_id);
        }
    }
    if (prompt.token_ids.size() > config.max_positions) return std::unexpected(PromptError{PromptError::PromptTooLong{prompt.token_ids.size(), config.max_positions}});
    return prompt;
}

}  // namespace vestral::models::qwen
