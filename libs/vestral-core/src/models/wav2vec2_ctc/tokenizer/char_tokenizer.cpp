#include "models/wav2vec2_ctc/tokenizer/char_tokenizer.h"

#include <fmt/format.h>

#include <limits>

#include "decoding/ctc_char_words.h"
#include "decoding/unicode_classes.h"

namespace vestral::models::wav2vec2_ctc {

namespace {

std::string out_of_range(std::uint32_t id, std::size_t count) { return fmt::format("token id {} out of range (vocab {})", id, count); }

std::expected<std::uint64_t, std::string> checked_sum(std::uint64_t a, std::uint64_t b, std::string_view label) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::unexpected(fmt::format("{} retained system-memory byte sum overflowed", label));
    return sum;
}

}  // namespace

std::expected<Wav2Vec2CtcTokenizer, std::string> load_wav2vec2_ctc_tokenizer(const ggml_runtime::GgufMetadata& metadata) {
    const auto it = metadata.values.find("tokenizer.ggml.tokens");
    const auto* tokens = it == metadata.values.end() ? nullptr : std::get_if<std::vector<std::string>>(&it->second.v);
    if (!tokens) return std::unexpected("wav2vec2-ctc pack missing tokenizer.ggml.tokens");
    if (tokens->empty()) return std::unexpected("wav2vec2-ctc tokenizer vocab is empty");
    if (tokens->size() - 1 > std::numeric_limits<std::uint32_t>::max()) return std::unexpected("wav2vec2-ctc token index exceeds u32");
    Wav2Vec2CtcTokenizer t;
    t.tokens = *tokens;
    for (std::size_t id = 0; id < t.tokens.size(); ++id) t.token_ids.emplace(t.tokens[id], static_cast<std::uint32_t>(id));
    return t;
}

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
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(t.tokens.capacity(), sizeof(std::string), &bytes)) {
        return std::unexpected("wav2vec2-ctc tokenizer token table Vec capacity byte count overflowed");
    }
    for (const std::string& token : t.tokens) {
        auto sum = checked_sum(bytes, token.capacity(), "wav2vec2-ctc tokenizer token text");
        if (!sum) return sum;
        bytes = *sum;
    }
    std::uint64_t entries = 0;
    if (__builtin_mul_overflow(t.token_ids.size(), sizeof(std::string) + sizeof(std::uint32_t), &entries)) {
        return std::unexpected("wav2vec2-ctc tokenizer map bytes overflowed");
    }
    auto with_entries = checked_sum(bytes, entries, "wav2vec2-ctc tokenizer map entries");
    if (!with_entries) return with_entries;
    bytes = *with_entries;
    for (const auto& [key, id] : t.token_ids) {
        auto sum = checked_sum(bytes, key.capacity(), "wav2vec2-ctc tokenizer map key");
        if (!sum) return sum;
        bytes = *sum;
    }
    return bytes;
}

}  // namespace vestral::models::wav2vec2_ctc
