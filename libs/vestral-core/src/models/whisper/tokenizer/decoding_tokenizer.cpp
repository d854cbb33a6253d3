#include "models/whisper/tokenizer/decoding_tokenizer.h"

namespace vestral::models::whisper {
namespace {

// The phrase as given, then " " + phrase when that encodes differently.
std::expected<decoding::TokenSequences, std::string> encode_phrase_bias_bpe_whisper(std::string_view phrase, const WhisperTokenizer& tokenizer) {
    return decoding::encode_phrase_bias_bpe(phrase, [&](std::string_view text) { return encode_whisper_text(tokenizer, text); });
}

}  // namespace

decoding::PhraseEncoding WhisperDecodingTokenizer::encode_phrase(std::string_view phrase) const {
    return decoding::as_phrase_encoding(encode_phrase_bias_bpe_whisper(phrase, tokenizer_));
}

}  // namespace vestral::models::whisper
