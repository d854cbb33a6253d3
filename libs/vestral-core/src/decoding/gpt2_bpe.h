#pragma once
// Byte-level BPE: the byte-to-character map both ways and the encoder over a token table (texts by
// id) and a merge table ("left right" texts by rank) owned by the caller. Special tokens are whole
// "<|...|>" texts of the token table.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decoding/text_table.h"

namespace vestral::decoding {

struct BpeEncodeError {
    std::string label;
    std::string piece;  // byte-mapped form
    std::string to_string() const;
};

// Appends the mapped character of each byte.
void gpt2_bytes_to_unicode(std::string_view bytes, std::string& out);
// One byte per character; characters outside the map give '?'. Invalid UTF-8 bytes give '?' too.
std::string gpt2_unicode_to_bytes(std::string_view token_text);

std::optional<std::pair<std::uint32_t, std::size_t>> match_special_token_at(std::string_view text, std::size_t pos,
                                                                            const TextTable& tokens);

// The merged symbols of one byte-mapped piece: the lowest-ranked adjacent pair merges first,
// the leftmost on equal ranks, until no pair has a rank.
std::vector<std::string_view> bpe_merge_piece(std::string_view mapped_piece, const TextTable& merges);

// Without `special_tokens` a "<|...|>" run is plain text, so caller-supplied text cannot inject a control token.
std::expected<std::vector<std::uint32_t>, BpeEncodeError> gpt2_bpe_encode(std::string_view text, const TextTable& tokens,
                                                                         const TextTable& merges, std::string_view label,
                                                                         bool special_tokens = true);

}  // namespace vestral::decoding
