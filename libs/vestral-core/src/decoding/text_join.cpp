/*
 * Decides about a space from just two code points, the last of the text so far and the first of
 * the next piece, and builds the joined text by applying that test piece by piece. Word lookup is
 * separate: it scans forward through finished text and gives byte offsets.
 */
#include "decoding/text_join.h"

#include "common/text.h"
#include "common/unicode_trim.h"

namespace vestral::decoding {

namespace {

std::uint32_t first_codepoint(std::string_view text) {
    std::uint32_t cp = 0;
    // Undecodable bytes count as U+FFFD, which is neither white space nor in a CJK range, so they
    // are spaced like a letter.
    return decode_utf8_at(text, 0, cp) == 0 ? 0xFFFD : cp;
}

bool is_space(std::uint32_t cp) { return cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == ' ' || (cp > 0x7F && is_unicode_whitespace(cp)); }

}  // namespace

bool is_cjk_codepoint(char32_t c) {
    // Hangul syllables (U+AC00 onward) lie outside these ranges, so Korean pieces are joined with
    // a space.
    return (c >= 0x2E80 && c <= 0x2EFF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3134F);
}

bool needs_space_between(std::string_view text, std::string_view next) {
    if (text.empty() || next.empty()) return false;
    const std::uint32_t last = first_codepoint(last_utf8_character(text)), first = first_codepoint(next);
    if (is_space(last) || is_space(first)) return false;
    return !is_cjk_codepoint(last) && !is_cjk_codepoint(first);
}

void append_text_piece(std::string& text, std::string_view piece) {
    const std::string_view trimmed = trim_unicode_whitespace(piece);
    if (trimmed.empty()) return;
    // Only the piece is trimmed, not the text before it; text that already ends in white space
    // gets no second space.
    if (needs_space_between(text, trimmed)) text.push_back(' ');
    text.append(trimmed);
}

std::string join_text_pieces_with_spaces(std::span<const std::string_view> pieces) {
    std::string out;
    for (std::string_view piece : pieces) append_text_piece(out, piece);
    return out;
}

std::optional<std::vector<std::size_t>> word_offsets(std::string_view text, std::span<const config::WordTimestamp> words) {
    std::vector<std::size_t> positions;
    std::size_t at = 0;
    for (const auto& word : words) {
        const std::string_view w = trim_unicode_whitespace(word.word);
        // Searching from the end of the previous match keeps repeated words apart: a, b, a in "a b
        // a" gives 0, 2, 4.
        const std::size_t found = w.empty() ? at : text.find(w, at);
        if (found == std::string_view::npos) return std::nullopt;
        positions.push_back(found);
        at = found + w.size();
    }
    return positions;
}

}  // namespace vestral::decoding
