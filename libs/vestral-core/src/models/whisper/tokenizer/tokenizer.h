#pragma once
// The Whisper tokenizer loaded from a pack's tokenizer.ggml.* keys: ids to text (specials and
// timestamp ids skipped, GPT-2 byte alphabet, lossy UTF-8), text to ids (byte-level BPE), the
// decoder prefix of a request, single-token look-ups and the host bytes the record keeps.
// Immutable once loaded; read concurrently without a lock.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "decoding/gpt2_bpe.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::whisper {

// The 100 language codes in Whisper token order; a code's token is "<|code|>".
extern const std::vector<std::string_view> whisper_language_codes;

struct WhisperTokenizer {
    decoding::TextTable tokens;  // by id; a repeated text finds its highest id
    std::optional<std::uint32_t> sot_id;
    std::optional<std::uint32_t> eot_id;
    std::optional<std::uint32_t> transcribe_id;
    std::optional<std::uint32_t> no_timestamps_id;  // every greater id is a timestamp
    decoding::TextTable merges;  // "left right" by rank; a repeated merge finds its last rank
    std::set<std::uint32_t> special_ids;
};

std::expected<WhisperTokenizer, std::string> load_whisper_gguf_tokenizer(const ggml_runtime::GgufMetadata& metadata);
std::expected<std::string, std::string> whisper_decode_tokens(const WhisperTokenizer& tokenizer, const std::vector<std::uint32_t>& ids);
std::expected<std::vector<std::uint32_t>, std::string> encode_whisper_text(const WhisperTokenizer& tokenizer, std::string_view text);
std::optional<std::uint32_t> whisper_token_id(const WhisperTokenizer& tokenizer, std::string_view token);

// The prefix's two failures carry no text; the caller words them.
struct WhisperPrefixFailure {
    enum class Kind : std::uint8_t { MissingLanguage, MissingTranslate };
    Kind kind;
    std::string language;  // lower-cased; MissingLanguage only
};
// [start, language, task (multilingual packs only), no-timestamps (when the tokenizer has one)].
std::expected<std::vector<std::uint32_t>, WhisperPrefixFailure> whisper_decoder_prefix_ids(const WhisperTokenizer& tokenizer,
                                                                                          std::uint32_t start_id,
                                                                                          std::optional<std::string_view> language,
                                                                                          bool translate, bool multilingual);
std::optional<std::string_view> whisper_first_language_code(const WhisperTokenizer& tokenizer);

// Host bytes the record keeps alive; an overflow names the part.
std::expected<std::uint64_t, std::string> quote_whisper_tokenizer(const WhisperTokenizer& tokenizer);

}  // namespace vestral::models::whisper
