/*
 * Turns checkpoint JSON text into records and decodes the two value types that may arrive in more
 * than one shape. The parse functions hand their bytes to json::from_text, and the Codec members
 * below serve the multi-shape types. Decoding from text first parses one complete json::Value and
 * then calls the same shape function as from_value, so both paths accept the same shapes. The
 * caller's output is assigned only after decoding has succeeded.
 */
#include "models/whisper/import/checkpoint_json.h"

#include "common/expected_chain.h"

namespace vestral::models::whisper {

json::Result<WhisperConfigJson> parse_whisper_config_json(std::string_view bytes) { return json::from_text<WhisperConfigJson>(bytes); }

json::Result<WhisperTokenizerJson> parse_whisper_tokenizer_json_bytes(std::string_view bytes) {
    return json::from_text<WhisperTokenizerJson>(bytes);
}

json::Result<TokenizerJson> parse_tokenizer_json_added_tokens(std::string_view bytes) { return json::from_text<TokenizerJson>(bytes); }

json::Result<WhisperAddedTokensFile> parse_whisper_added_tokens_file(std::string_view bytes) {
    return json::from_text<WhisperAddedTokensFile>(bytes);
}

namespace {

// The untagged shapes tried on an already parsed value.
json::Result<WhisperAddedTokensFile> whisper_added_tokens_file_from_value(const json::Value& value) {
    // Either shape is read into the one result, which is returned as it is.
    WhisperAddedTokensFile out;
    // A map decode that fails is no error yet, since the list shape is still to be tried; its own
    // message is dropped.
    if (auto map = json::from_value<std::map<std::string, std::uint32_t>>(value)) {
        out.tokens.emplace<0>(std::move(*map));
        return out;
    }
    // The list shape; a record element given as an array holds two or three values.
    if (const auto* list = value.as_array()) {
        // The list alternative is set before its elements are checked. If one fails, the
        // half-filled `out` is local and is left behind for the error return.
        auto& tokens = out.tokens.emplace<1>();
        bool ok = true;
        for (const auto& item : *list) {
            auto token = json::from_value<WhisperAddedToken>(item);
            if (!token) {
                ok = false;
                break;
            }
            tokens.push_back(std::move(*token));
        }
        // An empty list passes, because no element could clear `ok`; the result is then an empty
        // vector, not a mismatch.
        if (ok) return out;
    }
    return std::unexpected(json::custom_error("data did not match any variant of untagged enum WhisperAddedTokensFile"));
}

json::Result<WhisperTokenizerMergeEntry> parse_whisper_merge_entry(const json::Value& value) {
    if (const auto* s = value.as_string()) return WhisperTokenizerMergeEntry{*s};
    // The size test comes first, so the two index accesses stay in range. ["a", "b"] gives "a b";
    // ["a"] or ["a", 1] ends in the error.
    if (const auto* a = value.as_array(); a && a->size() == 2 && (*a)[0].as_string() && (*a)[1].as_string()) {
        return WhisperTokenizerMergeEntry{*(*a)[0].as_string() + " " + *(*a)[1].as_string()};
    }
    return std::unexpected(json::custom_error("data did not match any variant of untagged enum WhisperTokenizerMergeEntry"));
}

}  // namespace

}  // namespace vestral::models::whisper

namespace vestral::json {

using models::whisper::WhisperAddedTokensFile;
using models::whisper::WhisperTokenizerMergeEntry;

namespace {
// Untagged values are buffered whole, then each shape is tried; a mismatch is reported where
// the value ended.
template <class T>
Result<void> assign_decoded(Result<T> decoded, T& out) {
    // On failure the lambda does not run and `out` keeps its earlier value.
    return and_then(std::move(decoded), [&](T value) -> Result<void> {
        out = std::move(value);
        return {};
    });
}
template <class T, class From>
Result<void> buffered(Reader& r, T& out, From from) {
    return and_then(r.parse_value(), [&](Value v) { return assign_decoded(transform_error(from(v), [&](Error e) { return r.fix(std::move(e)); }), out); });
}
}  // namespace

Result<void> Codec<WhisperTokenizerMergeEntry>::from_value(const Value& v, WhisperTokenizerMergeEntry& out) {
    return assign_decoded(models::whisper::parse_whisper_merge_entry(v), out);
}

Result<void> Codec<WhisperTokenizerMergeEntry>::from_text(Reader& r, WhisperTokenizerMergeEntry& out) {
    return buffered(r, out, models::whisper::parse_whisper_merge_entry);
}

// Writes the joined text, so an entry read as ["a", "b"] goes out as "a b".
void Codec<WhisperTokenizerMergeEntry>::write(Writer& w, const WhisperTokenizerMergeEntry& v) { w.string(v.text); }

Result<void> Codec<WhisperAddedTokensFile>::from_value(const Value& v, WhisperAddedTokensFile& out) {
    return assign_decoded(models::whisper::whisper_added_tokens_file_from_value(v), out);
}

Result<void> Codec<WhisperAddedTokensFile>::from_text(Reader& r, WhisperAddedTokensFile& out) {
    return buffered(r, out, models::whisper::whisper_added_tokens_file_from_value);
}

void Codec<WhisperAddedTokensFile>::write(Writer& w, const WhisperAddedTokensFile& v) {
    // Writes back the shape that was read: alternative 0 as an object, alternative 1 as a list of
    // records.
    if (const auto* map = std::get_if<0>(&v.tokens)) {
        Codec<std::map<std::string, std::uint32_t>>::write(w, *map);
    } else {
        Codec<std::vector<models::whisper::WhisperAddedToken>>::write(w, std::get<1>(v.tokens));
    }
}

}  // namespace vestral::json
