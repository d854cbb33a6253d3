#pragma once
// The SentencePiece token table of a SenseVoice pack: pieces in id order, text back to the first
// id of each piece (for phrase bias), ids back to display text.
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "packs/gguf_metadata.h"

namespace vestral::models::sensevoice {

struct SenseVoiceTokenizer {
    std::vector<std::string> pieces;
    std::map<std::string, std::uint32_t, std::less<>> piece_ids;  // the first id of each distinct piece
};

std::expected<SenseVoiceTokenizer, std::string> build_sensevoice_tokenizer(const ggml_runtime::GgufMetadata& metadata);

// Tags kept, byte pieces literal, word markers as spaces, the whole trimmed.
std::expected<std::string, std::string> decode_sensevoice_tokens(const SenseVoiceTokenizer& tokenizer, std::span<const std::uint32_t> ids);

// The host bytes the table keeps; an overflow names the part it happened in.
std::expected<std::uint64_t, std::string> quote_sensevoice_tokenizer(const SenseVoiceTokenizer& tokenizer);

}  // namespace vestral::models::sensevoice
