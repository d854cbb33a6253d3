#pragma once
// Joining decoded text pieces: trimmed, empty ones dropped, one space between two pieces except
// next to white space or a CJK character, where scripts write no spaces.
#include <span>
#include <string>
#include <string_view>

namespace vestral::decoding {

bool is_cjk_codepoint(char32_t c);
bool needs_space_between(std::string_view text, std::string_view next);

// Appends `piece`, trimmed, after `text` by the rule above; a blank piece adds nothing.
void append_text_piece(std::string& text, std::string_view piece);
std::string join_text_pieces_with_spaces(std::span<const std::string_view> pieces);

}  // namespace vestral::decoding
