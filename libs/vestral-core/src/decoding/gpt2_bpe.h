#pragma once
// Byte-level BPE: the byte-to-character map both ways and the encoder over a token map and a
// merge-rank map owned by the caller. Special tokens are whole "<|...|>" keys of the token map.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vestral::decoding {

// Hashed for look-ups by text (nothing iterates them in an order that matters).
struct BpeTextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
using BpeTokenMap = std::unordered_map<std::string, std::uint32_t, BpeTextHash, std::equal_to<>>;
using BpeMergeRanks = std::unordered_map<std::string, std::size_t, BpeTextHash, std::equal_to<>>;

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
                                                                            const BpeTokenMap& tokens);

// The merged symbols of one byte-mapped piece: the lowest-ranked adjacent pair merges first,
// the leftmost on equal ranks, until no pair has a rank.
std::vector<std::string_view> bpe_merge_piece(std::string_view mapped_piece, const BpeMergeRanks& merges);

// Without `special_tokens` a "<|...|>" run is plain text, so caller-supplied text cannot inject a control token.
std::expected<std::vector<std::uint32_t>, BpeEncodeError> gpt2_bpe_encode(std::string_view text, const BpeTokenMap& tokens,
                                                                         const BpeMergeRanks& merges, std::string_view label,
                                                                         bool special_tokens = true);

}  // namespace vestral::decoding
