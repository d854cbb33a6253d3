/*
 * Turns token ids into transcript text, one id per call. Word marks are not written at once but
 * counted in the state, and the next visible character decides whether they become spaces. The
 * state therefore has to be carried from one call to the next within a transcript.
 */
#include "ggml_runtime/xasr_token_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/utf8_encode.h"

namespace vestral::ggml_runtime {

namespace {

bool is_cjk(char32_t c) {
    // Covers ideographs and CJK or full-width punctuation. Kana, Hangul and full-width letters and
    // digits are outside, so this table does not remove blanks next to them.
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x2E80, 0x2EFF}, {0x3000, 0x303F}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xF900, 0xFAFF},   {0xFE10, 0xFE1F},
        {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65}, {0x20000, 0x2EBEF}};
    return std::any_of(std::begin(ranges), std::end(ranges), [&](auto r) { return c >= r.first && c <= r.second; });
}

// Decodes one scalar value of well-formed UTF-8 at i and advances i.
char32_t next_char(const std::string& s, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    // The bytes E2 96 81 give 2, then 0x96, then 0x2581. A piece cut short stops at its end, and
    // `i` then passes the size, which ends the caller's loop.
    for (size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (byte(i + k) & 0x3F);
    i += len;
    return c;
}

}  // namespace

bool xasr_no_space_between(char32_t p, char32_t c) {
    if (is_cjk(p) && is_cjk(c)) return true;
    static constexpr char32_t closing[] = {U'!', U')', U',', U'.', U':', U';', U'?', U']', U'}', U'\u00BB', U'\u2026'};
    if (std::find(std::begin(closing), std::end(closing), c) != std::end(closing)) return true;
    static constexpr char32_t opening[] = {U'(', U'[', U'{', U'\u00AB'};
    return std::find(std::begin(opening), std::end(opening), p) != std::end(opening);
}

std::optional<std::string> append_xasr_token_text(XasrTokenTextState& state, const XasrTokenTable& table,
                                                  uint32_t token_id) {
    if (token_id == table.blank_id) return std::nullopt;
    if (token_id >= table.pieces.size()) {
        return fmt::format("xasr-zipformer token id {} out of range (vocab {})", token_id, table.pieces.size());
    }
    const std::string& piece = table.pieces[token_id];
    if (piece.empty()) return std::nullopt;
    // Skips markers such as <unk>; a lone "<" is ordinary text.
    if (piece.size() > 1 && piece.front() == '<' && piece.back() == '>') return std::nullopt;
    for (size_t i = 0; i < piece.size();) {
        char32_t c = next_char(piece, i);
        if (c == U' ' || c == U'\u2581') {
            ++state.pending_blanks;
            continue;
        }
        // With no previous character the blanks are dropped, so "▁hello" then "▁world" gives
        // "hello world" without a leading space.
        if (state.pending_blanks > 0 && state.previous && !xasr_no_space_between(*state.previous, c)) {
            state.text.append(state.pending_blanks, ' ');
        }
        state.pending_blanks = 0;
        append_utf8(state.text, c);
        state.previous = c;
    }
    return std::nullopt;
}

}  // namespace vestral::ggml_runtime
