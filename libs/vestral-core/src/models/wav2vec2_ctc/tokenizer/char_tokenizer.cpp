/*
 * Turns the pack's token list into a two-way vocabulary and uses it to write ids as text and to
 * encode bias phrases as ids. Loading fills both directions from the same list, so an id from the
 * map is always an index into the tokens. Decoding needs only the token list, encoding only the
 * map, and the byte count covers both.
 */
#include "models/wav2vec2_ctc/tokenizer/char_tokenizer.h"

#include <fmt/format.h>

#include <limits>

#include "common/retained_bytes.h"
#include "decoding/ctc_char_words.h"
#include "decoding/unicode_classes.h"

namespace vestral::models::wav2vec2_ctc {

namespace {

std::string out_of_range(std::uint32_t id, std::size_t count) { return fmt::format("token id {} out of range (vocab {})", id, count); }


}  // namespace

std::expected<Wav2Vec2CtcTokenizer, std::string> load_wav2vec2_ctc_tokenizer(const ggml_runtime::GgufMetadata& metadata) {
    const auto* tokens = ggml_runtime::find_metadata_value<std::vector<std::string>>(metadata, "tokenizer.ggml.tokens");
    if (!tokens) return std::unexpected("wav2vec2-ctc pack missing tokenizer.ggml.tokens");
    if (tokens->empty()) return std::unexpected("wav2vec2-ctc tokenizer vocab is empty");
    // The highest id is size - 1, so exactly 2^32 tokens would still fit. The empty check has to
    // come first, since 0 - 1 would wrap around.
    if (tokens->size() - 1 > std::numeric_limits<std::uint32_t>::max()) return std::unexpected("wav2vec2-ctc token index exceeds u32");
    Wav2Vec2CtcTokenizer t;
    t.tokens = *tokens;
    for (std::size_t id = 0; id < t.tokens.size(); ++id) t.token_ids.emplace(t.tokens[id], static_cast<std::uint32_t>(id));
    return t;
}

// One id outside the vocabulary fails the whole call and drops the text so far. Repeated ids are
// not merged here: the ids for "A", "A", "|", "B" give "AA B".
std::expected<std::string, std::string> decode_wav2vec2_ctc_char_ids(std::span<const std::string> vocabulary, std::span<const std::uint32_t> ids) {
    std::string text;
    for (std::uint32_t id : ids) {
        if (id >= vocabulary.size()) return std::unexpected(out_of_range(id, vocabulary.size()));
        const std::string& token = vocabulary[id];
        if (token == decoding::kCtcWordDelimiter) text += ' ';
        else if (!decoding::is_ctc_char_marker(token)) text += token;
    }
    return decoding::collapse_unicode_whitespace(text);
}

decoding::PhraseEncoding encode_wav2vec2_phrase_bias(const Wav2Vec2CtcTokenizer& tokenizer, std::string_view phrase) {
    return decoding::as_phrase_encoding(decoding::encode_phrase_bias_chars(phrase, tokenizer.token_ids, decoding::kCtcWordDelimiter, true, "wav2vec2-ctc"));
}

std::expected<std::uint64_t, std::string> measure_wav2vec2_ctc_tokenizer_bytes(const Wav2Vec2CtcTokenizer& t) {
    RetainedByteTally tally;
    tally.add_capacity("wav2vec2-ctc tokenizer token table", t.tokens.capacity(), sizeof(std::string));
    // Text is counted by capacity, which may exceed the token's length.
    for (const std::string& token : t.tokens) tally.add_bytes("wav2vec2-ctc tokenizer token text", token.capacity());
    std::uint64_t entries = 0;
    // On overflow, entries holds only the wrapped product, so the failure is recorded before it is
    // added.
    if (__builtin_mul_overflow(t.token_ids.size(), sizeof(std::string) + sizeof(std::uint32_t), &entries)) tally.fail("wav2vec2-ctc tokenizer map bytes overflowed");
    tally.add_bytes("wav2vec2-ctc tokenizer map entries", entries);
    // The map owns its own copies of the texts, so they are counted a second time.
    for (const auto& [key, id] : t.token_ids) tally.add_bytes("wav2vec2-ctc tokenizer map key", key.capacity());
    return tally.total();
}

}  // namespace vestral::models::wav2vec2_ctc
