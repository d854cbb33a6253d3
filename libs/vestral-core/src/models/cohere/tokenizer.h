#pragma once
// The vocabulary of a Cohere Transcribe pack: its SentencePiece piece list (id = position) and the
// map from piece text to id. Special pieces are found by their text.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoding/phrase_bias_encoding.h"
#include "decoding/spm_decode.h"
#include "execution/native_asr_error.h"
#include "models/cohere/decoder_graph_error.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::cohere {

struct CohereTokenizer {
    std::vector<std::string> id_table;
    decoding::PieceVocabulary token_map;

    std::optional<std::uint32_t> find(std::string_view piece) const {
        auto it = token_map.find(piece);
        return it == token_map.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
    }
};

std::expected<CohereTokenizer, execution::NativeAsrError> load_cohere_tokenizer(const ggml_runtime::GgufMetadata& metadata);
// Control pieces vanish, byte pieces join into UTF-8, one leading space is dropped.
std::expected<std::string, execution::NativeAsrError> cohere_token_text(const CohereTokenizer& tokenizer, std::span<const std::uint32_t> ids,
                                                                        decoding::SpmListEnd end = decoding::SpmListEnd::Whole);
std::expected<std::uint64_t, std::string> quote_cohere_tokenizer(const CohereTokenizer& tokenizer);

decoding::PhraseIds encode_cohere_text_tokens(const CohereTokenizer& tokenizer,
                                                                                              std::string_view text);
decoding::PhraseEncoding encode_cohere_phrase_bias(const CohereTokenizer& tokenizer, std::string_view phrase);

// The ids as rows of the decoder's token table (decoding::token_rows_i32), refused as input.
std::expected<std::vector<std::int32_t>, CohereDecoderGraphError> cohere_token_rows_i32(std::span<const std::uint32_t> ids, std::uint64_t vocab_size);

}  // namespace vestral::models::cohere
