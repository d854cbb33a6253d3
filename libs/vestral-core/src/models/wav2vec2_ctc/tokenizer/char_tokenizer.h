#pragma once
// The pack's character vocabulary (decoding/ctc_char_words.h): token ids to text, phrase-bias
// phrases to ids, and its retained bytes.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoding/phrase_bias_encoding.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::wav2vec2_ctc {

struct Wav2Vec2CtcTokenizer {
    std::vector<std::string> tokens;  // index = id
    decoding::PieceVocabulary token_ids;  // a repeated text keeps its first id
};

std::expected<Wav2Vec2CtcTokenizer, std::string> load_wav2vec2_ctc_tokenizer(const ggml_runtime::GgufMetadata& metadata);

// "|" a space, the markers nothing, the rest as it is; then white space collapsed and trimmed.
std::expected<std::string, std::string> decode_wav2vec2_ctc_char_ids(std::span<const std::string> vocabulary, std::span<const std::uint32_t> ids);

// Upper-cased characters, "|" between words.
decoding::PhraseEncoding encode_wav2vec2_phrase_bias(const Wav2Vec2CtcTokenizer& tokenizer, std::string_view phrase);

std::expected<std::uint64_t, std::string> measure_wav2vec2_ctc_tokenizer_bytes(const Wav2Vec2CtcTokenizer& tokenizer);

}  // namespace vestral::models::wav2vec2_ctc
