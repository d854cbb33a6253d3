#pragma once
// The pack's character vocabulary ("|" the word delimiter, <s> </s> <pad> <unk> markers): token
// ids to text, timed words from CTC spans, phrase-bias phrases to ids, and its retained bytes.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/transcript.h"
#include "decoding/ctc_greedy.h"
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

// The word being assembled from timed characters.
struct PendingCtcWord {
    std::string text;
    float start = 0, end = 0;
    float confidence_sum = 0;
    std::uint64_t confidence_count = 0;
};

// Appends the pending word unless its text is blank, then clears it.
void flush_wav2vec2_ctc_word(std::vector<config::WordTimestamp>& words, PendingCtcWord& word);

// Spans timed in proportion to the `frames` encoder frames over `duration` seconds, words closed at "|".
std::expected<std::vector<config::WordTimestamp>, std::string> build_wav2vec2_ctc_word_timings(const Wav2Vec2CtcTokenizer& tokenizer,
                                                                                              std::span<const decoding::CtcTokenSpan> spans,
                                                                                              float duration, std::uint64_t frames);

// Upper-cased characters, "|" between words.
decoding::PhraseEncoding encode_wav2vec2_phrase_bias(const Wav2Vec2CtcTokenizer& tokenizer, std::string_view phrase);

std::expected<std::uint64_t, std::string> measure_wav2vec2_ctc_tokenizer_bytes(const Wav2Vec2CtcTokenizer& tokenizer);

}  // namespace vestral::models::wav2vec2_ctc
