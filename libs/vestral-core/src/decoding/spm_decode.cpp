/*
 * Turns pieces into one string by one of two walks, then applies the leading-space rule to the
 * whole result. The full walk gathers consecutive byte pieces in a pending buffer and settles them
 * when another kind of piece or the end of the list arrives. The prefix walk has no byte decoding
 * and treats a marker specially only at the start of a piece. Decoding by id looks the pieces up
 * first and then takes the same path.
 */
#include "decoding/spm_decode.h"

#include <vector>

#include "common/text.h"
#include "common/unicode_trim.h"

namespace vestral::decoding {

namespace {

constexpr std::string_view kMarker = "\xE2\x96\x81";  // U+2581

// Byte pieces such as <0x41> match this shape too. Wherever they are not decoded as bytes, they
// are therefore dropped or kept together with the control pieces.
bool is_control_piece(std::string_view piece) { return piece.size() >= 2 && piece.front() == '<' && piece.back() == '>'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_replacing_markers(std::string& out, std::string_view piece) {
    for (std::size_t at; (at = piece.find(kMarker)) != std::string_view::npos; piece.remove_prefix(at + kMarker.size())) {
        out += piece.substr(0, at);
        out += ' ';
    }
    out += piece;
}

// Pending byte pieces join the text only when they form valid UTF-8 as a whole.
void flush_bytes(std::string& out, std::string& pending) {
    // A run is kept or lost as a whole: one bad byte also discards the valid characters gathered
    // beside it.
    if (is_valid_utf8(pending)) out += pending;
    pending.clear();
}

std::string decode_full(std::span<const std::string_view> pieces, const SpmDecodeOptions& o) {
    std::string out;
    std::string pending;
    for (auto piece : pieces) {
        if (!o.no_byte_fallback) {
            if (auto byte = parse_spm_byte_piece(piece)) {
                pending += static_cast<char>(*byte);
                continue;
            }
        }
        // The flush comes before the control test, so even a dropped control piece ends a byte
        // run. <0xC3> <0xA9> gives é, but with <s> between them both halves are invalid alone and
        // vanish.
        flush_bytes(out, pending);
        if (is_control_piece(piece) && !o.keep_control_pieces) continue;
        append_replacing_markers(out, piece);
    }
    flush_bytes(out, pending);
    return out;
}

std::string decode_prefix(std::span<const std::string_view> pieces, const SpmDecodeOptions& o) {
    std::string out;
    for (auto piece : pieces) {
        if (is_control_piece(piece) && !o.keep_control_pieces) continue;
        if (piece.starts_with(kMarker)) {
            // A marker becomes a space only once there is text before it, so the first word gets
            // none. Markers further inside a piece are copied unchanged.
            if (!out.empty()) out += ' ';
            out += piece.substr(kMarker.size());
        } else {
            out += piece;
        }
    }
    return out;
}

}  // namespace

SpmDecodeOptions SpmDecodeOptions::from_word(std::uint32_t word) {
    // Any nonzero flag byte reads as true: 0x02000100 sets keep_control_pieces and a leading_space
    // of 2. Since word() writes flags as 1, a word of 5 comes back as 1.
    return {(word & 0xFF) != 0, ((word >> 8) & 0xFF) != 0, ((word >> 16) & 0xFF) != 0, static_cast<std::uint8_t>(word >> 24)};
}

std::uint32_t SpmDecodeOptions::word() const {
    return static_cast<std::uint32_t>(piece_prefix_mode) | static_cast<std::uint32_t>(keep_control_pieces) << 8 |
           static_cast<std::uint32_t>(no_byte_fallback) << 16 | static_cast<std::uint32_t>(leading_space) << 24;
}

std::optional<std::uint8_t> parse_spm_byte_piece(std::string_view piece) {
    // The length is fixed at six, so exactly two characters stand for the byte; <0xA> is not a
    // byte piece.
    if (piece.size() != 6 || !piece.starts_with("<0x") || piece.back() != '>') return std::nullopt;
    const char hi = piece[3];
    const int lo = hex_value(piece[4]);
    if (lo < 0) return std::nullopt;
    if (hi == '+') return static_cast<std::uint8_t>(lo);  // the unsigned parse takes a leading '+'
    const int h = hex_value(hi);
    if (h < 0) return std::nullopt;
    return static_cast<std::uint8_t>(h * 16 + lo);
}

std::string finish_spm_text(std::string text, std::uint8_t leading_space) {
    switch (static_cast<SpmLeadingSpace>(leading_space)) {
        case SpmLeadingSpace::StripOne:
            // Exactly one space goes: two leading spaces leave one.
            if (!text.empty() && text.front() == ' ') text.erase(0, 1);
            return text;
        case SpmLeadingSpace::Trim: return std::string(trim_unicode_whitespace(text));
        default: return text;
    }
}

std::string spm_decode_pieces(std::span<const std::string_view> pieces, SpmDecodeOptions options, SpmListEnd end) {
    // Even a run that is valid so far is held back: <0x41> alone would show A, but a following
    // <0xFF> would make the whole run invalid and take the A away again. The other modes decode no
    // bytes, so they have nothing to hold back.
    if (end == SpmListEnd::Prefix && !options.piece_prefix_mode && !options.no_byte_fallback) {
        while (!pieces.empty() && parse_spm_byte_piece(pieces.back())) pieces = pieces.first(pieces.size() - 1);
    }
    return finish_spm_text(options.piece_prefix_mode ? decode_prefix(pieces, options) : decode_full(pieces, options),
                           options.leading_space);
}

std::string spm_decode_ids(std::span<const std::uint32_t> ids, std::span<const std::string> vocabulary, SpmDecodeOptions options) {
    std::vector<std::string_view> pieces;
    pieces.reserve(ids.size());
    for (std::uint32_t id : ids) {
        if (id < vocabulary.size()) pieces.emplace_back(vocabulary[id]);
    }
    return spm_decode_pieces(pieces, options);
}

std::string spm_piece_to_text(std::string_view text) {
    std::string out;
    append_replacing_markers(out, text);
    return out;
}

}  // namespace vestral::decoding
