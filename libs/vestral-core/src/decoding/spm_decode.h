#pragma once
// SentencePiece pieces to display text: "▁" word markers, control pieces, <0xHH> byte pieces
// and the leading-space rule, selected by a four-byte option word.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vestral::decoding {

enum class SpmLeadingSpace : std::uint8_t { StripOne = 0, Trim = 1, Keep = 2 };

struct SpmDecodeOptions {
    bool piece_prefix_mode = false;
    bool keep_control_pieces = false;
    bool no_byte_fallback = false;
    std::uint8_t leading_space = 0;  // SpmLeadingSpace; any other value keeps the text

    // Field 0 in the lowest byte.
    static SpmDecodeOptions from_word(std::uint32_t word);
    std::uint32_t word() const;
};

// A prefix of a longer list keeps a byte run open at its end out of its text: the bytes that follow
// decide whether the whole run is kept, so the prefix shows only what the whole list's text keeps.
enum class SpmListEnd : std::uint8_t { Whole, Prefix };
// The end of the first `count` pieces of a list of `total`.
constexpr SpmListEnd spm_list_end(std::size_t count, std::size_t total) { return count < total ? SpmListEnd::Prefix : SpmListEnd::Whole; }

std::string spm_decode_pieces(std::span<const std::string_view> pieces, SpmDecodeOptions options, SpmListEnd end = SpmListEnd::Whole);

// Every U+2581 word marker as one space; nothing else changes.
std::string spm_piece_to_text(std::string_view text);
// Ids at or beyond the vocabulary are skipped.
std::string spm_decode_ids(std::span<const std::uint32_t> ids, std::span<const std::string> vocabulary, SpmDecodeOptions options);
std::optional<std::uint8_t> parse_spm_byte_piece(std::string_view piece);
std::string finish_spm_text(std::string text, std::uint8_t leading_space);

}  // namespace vestral::decoding
