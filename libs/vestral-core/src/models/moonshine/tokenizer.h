#pragma once
// The Moonshine vocabulary from the pack's token list: ids to SentencePiece text, and the ordered
// text-to-id map (the first of repeated texts keeps its id) that phrase-bias words are encoded on.
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "decoding/phrase_bias_encoding.h"
#include "decoding/spm_decode.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::moonshine {

struct MoonshineTokenizer {
    std::vector<std::string> id_to_token;
    std::map<std::string, std::uint32_t, std::less<>> token_to_id;
};

std::expected<MoonshineTokenizer, std::string> load_moonshine_tokenizer(const ggml_runtime::GgufMetadata& metadata);
std::expected<std::string, std::string> moonshine_token_text(const MoonshineTokenizer& tokenizer, std::span<const std::uint32_t> ids,
                                                             decoding::SpmListEnd end = decoding::SpmListEnd::Whole);
std::expected<std::uint64_t, std::string> quote_moonshine_tokenizer_bytes(const MoonshineTokenizer& tokenizer);
decoding::PhraseEncoding encode_moonshine_phrase_bias_entry(const MoonshineTokenizer& tokenizer, std::string_view entry);

}  // namespace vestral::models::moonshine
