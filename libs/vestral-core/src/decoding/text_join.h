#pragma once
// Joining decoded text pieces: trimmed, empty ones dropped, one space between two pieces except
// next to white space or a CJK character, where scripts write no spaces.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/transcript.h"

namespace vestral::decoding {

bool is_cjk_codepoint(char32_t c);
bool needs_space_between(std::string_view text, std::string_view next);

// Appends `piece`, trimmed, after `text` by the rule above; a blank piece adds nothing.
void append_text_piece(std::string& text, std::string_view piece);
std::string join_text_pieces_with_spaces(std::span<const std::string_view> pieces);

// Where each word, trimmed, starts in `text`, searched in order (a blank word where the one before
// ended); none when the text does not hold them all, as a model's words need not spell its text.
std::optional<std::vector<std::size_t>> word_offsets(std::string_view text, std::span<const config::WordTimestamp> words);

}  // namespace vestral::decoding
