/*
 * Declares plain records whose json_record tables tie each JSON key to a member, with
 * json::defaulted() marking the keys that may be missing. The two types that accept several JSON
 * shapes have no table; they get hand-written Codec specialisations at the end instead. The parse
 * functions turn a whole document into one record, nesting the smaller records inside
 * WhisperTokenizerJson. Missing defaulted keys leave empty containers or empty optionals, so a
 * successful parse does not show that the data was there.
 */
#pragma once
// The JSON records of a checkpoint folder: the Whisper configuration and tokenizer, and the
// records other families' importers read (Qwen2 and Qwen3-ASR configurations, the MOSS added
// tokens). Records only carry what the documents say; importers check plausibility.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/qwen2_config_json.h"

namespace vestral::models::whisper {

// Layer, head and position counts start at zero, and nothing here refuses a zero that the document
// itself contains; code that divides by or allocates from them has to check first.
struct WhisperConfigJson {
    std::string model_type;
    std::uint32_t vocab_size = 0;
    std::uint32_t d_model = 0;
    std::uint32_t encoder_layers = 0;
    std::uint32_t decoder_layers = 0;
    std::uint32_t encoder_attention_heads = 0;
    // Kept optional so that an absent key can be told apart from a written 0; the reader chooses
    // the fallback.
    std::optional<std::uint32_t> decoder_attention_heads;
    std::uint32_t max_source_positions = 0;
    std::uint32_t max_target_positions = 0;
    std::optional<std::uint32_t> num_mel_bins;
    std::vector<std::vector<std::uint32_t>> forced_decoder_ids;

    // Optional fields are `defaulted()` so that a short array form leaves them absent.
    static constexpr auto json_record = json::record(
        "WhisperConfigJson", json::lenient, json::field("model_type", &WhisperConfigJson::model_type),
        json::field("vocab_size", &WhisperConfigJson::vocab_size), json::field("d_model", &WhisperConfigJson::d_model),
        json::field("encoder_layers", &WhisperConfigJson::encoder_layers),
        json::field("decoder_layers", &WhisperConfigJson::decoder_layers),
        json::field("encoder_attention_heads", &WhisperConfigJson::encoder_attention_heads),
        json::field("decoder_attention_heads", &WhisperConfigJson::decoder_attention_heads, json::defaulted()),
        json::field("max_source_positions", &WhisperConfigJson::max_source_positions),
        json::field("max_target_positions", &WhisperConfigJson::max_target_positions),
        json::field("num_mel_bins", &WhisperConfigJson::num_mel_bins, json::defaulted()),
        json::field("forced_decoder_ids", &WhisperConfigJson::forced_decoder_ids, json::defaulted()));
};

// A merges entry: "left right", or ["left", "right"] (joined with one space when read).
struct WhisperTokenizerMergeEntry {
    // Holds the joined form for either input shape, so users split at the space and need not know
    // how the entry was written.
    std::string text;
};

// Both members are defaulted, so "model": {} parses to an empty vocabulary and no merges.
struct WhisperTokenizerModel {
    // Maps token text to id and iterates in text order, not id order. Build an id-indexed table by
    // writing each text at its id rather than by appending while iterating.
    std::map<std::string, std::uint32_t> vocab;
    // Kept in document order, which in byte-pair encoding is the merge priority; sorting or
    // removing entries would change how text is tokenised.
    std::vector<WhisperTokenizerMergeEntry> merges;
    static constexpr auto json_record = json::record(
        "WhisperTokenizerModel", json::lenient, json::field("vocab", &WhisperTokenizerModel::vocab, json::defaulted()),
        json::field("merges", &WhisperTokenizerModel::merges, json::defaulted()));
};

// Used both for the added_tokens list of tokenizer.json and for the list shape of
// added_tokens.json. `id` and `content` have no default, while a missing `special` reads as false.
struct WhisperAddedToken {
    std::uint32_t id = 0;
    std::string content;
    bool special = false;
    static constexpr auto json_record =
        json::record("WhisperAddedToken", json::lenient, json::field("id", &WhisperAddedToken::id),
                     json::field("content", &WhisperAddedToken::content), json::field("special", &WhisperAddedToken::special, json::defaulted(false)));
};

struct WhisperSpecialTokenBinding {
    // A list, since one named special token may stand for several ids; it can also be empty.
    std::vector<std::uint32_t> ids;
    static constexpr auto json_record =
        json::record("WhisperSpecialTokenBinding", json::lenient, json::field("ids", &WhisperSpecialTokenBinding::ids));
};

struct WhisperPostProcessor {
    // Keyed by the token's name, with its ids one level down in the binding.
    std::map<std::string, WhisperSpecialTokenBinding> special_tokens;
    static constexpr auto json_record = json::record(
        "WhisperPostProcessor", json::lenient, json::field("special_tokens", &WhisperPostProcessor::special_tokens, json::defaulted()));
};

struct WhisperTokenizerJson {
    std::vector<WhisperAddedToken> added_tokens;
    // The one member of this record without defaulted(); the added tokens and the post-processor
    // may be left out.
    WhisperTokenizerModel model;
    std::optional<WhisperPostProcessor> post_processor;
    static constexpr auto json_record = json::record(
        "WhisperTokenizerJson", json::lenient, json::field("added_tokens", &WhisperTokenizerJson::added_tokens, json::defaulted()),
        json::field("model", &WhisperTokenizerJson::model),
        json::field("post_processor", &WhisperTokenizerJson::post_processor, json::defaulted()));
};

// added_tokens.json: {"text": id, ...} or a list of added-token records.
struct WhisperAddedTokensFile {
    // The order of alternatives matters: the decoder and the writer select them by index, 0 for
    // the map and 1 for the list. Swapping them here means changing checkpoint_json.cpp as well.
    // The map shape carries no `special` flag.
    std::variant<std::map<std::string, std::uint32_t>, std::vector<WhisperAddedToken>> tokens;
};

// The MOSS transcribe-diarize tokenizer.json: only its added tokens.
struct TokenizerJson {
    std::vector<pack_import::TokenizerJsonAddedToken> added_tokens;
    static constexpr auto json_record =
        json::record("TokenizerJson", json::lenient, json::field("added_tokens", &TokenizerJson::added_tokens, json::defaulted()));
};

// Whole documents: one record, only whitespace after it; errors carry line and column.
json::Result<WhisperConfigJson> parse_whisper_config_json(std::string_view bytes);
json::Result<WhisperTokenizerJson> parse_whisper_tokenizer_json_bytes(std::string_view bytes);
json::Result<TokenizerJson> parse_tokenizer_json_added_tokens(std::string_view bytes);
json::Result<WhisperAddedTokensFile> parse_whisper_added_tokens_file(std::string_view bytes);

}  // namespace vestral::models::whisper

namespace vestral::json {
// Code that encodes or decodes these two types must see the specialisations before it first
// instantiates Codec for them, so include this header rather than forward-declaring the types.
template <>
struct Codec<models::whisper::WhisperTokenizerMergeEntry> {
    static Result<void> from_value(const Value& v, models::whisper::WhisperTokenizerMergeEntry& out);
    static Result<void> from_text(Reader& r, models::whisper::WhisperTokenizerMergeEntry& out);
    static void write(Writer& w, const models::whisper::WhisperTokenizerMergeEntry& v);
};
template <>
struct Codec<models::whisper::WhisperAddedTokensFile> {
    static Result<void> from_value(const Value& v, models::whisper::WhisperAddedTokensFile& out);
    static Result<void> from_text(Reader& r, models::whisper::WhisperAddedTokensFile& out);
    static void write(Writer& w, const models::whisper::WhisperAddedTokensFile& v);
};
}  // namespace vestral::json
