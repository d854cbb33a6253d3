#include "models/wav2vec2_ctc/tokenizer/char_tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/unicode_trim.h"
#include "decoding/unicode_classes.h"

namespace vestral::models::wav2vec2_ctc {

namespace {

bool is_marker(std::string_view text) { return text == "<s>" || text == "</s>" || text == "<pad>" || text == "<unk>"; }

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
        if (token == "|") text += ' ';
        else if (!is_marker(token)) text += token;
    }
    return decoding::collapse_unicode_whitespace(text);
}

void flush_wav2vec2_ctc_word(std::vector<config::WordTimestamp>& words, PendingCtcWord& word) {
    const std::string_view trimmed = trim_unicode_whitespace(word.text);
    if (trimmed.empty()) {
        word.text.clear();
        return;
    }
    std::optional<float> confidence;
    if (word.confidence_count != 0) confidence = std::clamp(word.confidence_sum / static_cast<float>(word.confidence_count), 0.0f, 1.0f);
    const float end = std::isnan(word.end) || word.end < word.start ? word.start : word.end;
    words.push_back({std::string(trimmed), word.start, end, confidence});
    word.text.clear();
    word.confidence_sum = 0;
    word.confidence_count = 0;
}

std::expected<std::vector<config::WordTimestamp>, std::string> build_wav2vec2_ctc_word_timings(const Wav2Vec2CtcTokenizer& tokenizer,
                                                                                              std::span<const decoding::CtcTokenSpan> spans,
                                                                                              float duration, std::uint64_t frames) {
    std::vector<config::WordTimestamp> words;
    if (!std::isfinite(duration) || spans.empty() || frames == 0) return words;
    const float n = static_cast<float>(frames), d = std::max(duration, 0.0f);
    PendingCtcWord word;
    for (const decoding::CtcTokenSpan& span : spans) {
        if (span.token_id >= tokenizer.tokens.size()) return std::unexpected(out_of_range(span.token_id, tokenizer.tokens.size()));
        const std::string& token = tokenizer.tokens[span.token_id];
        if (token == "|") {
            flush_wav2vec2_ctc_word(words, word);
            continue;
        }
        if (is_marker(token)) continue;
        const float t0 = static_cast<float>(std::min<std::uint64_t>(frames, span.start_frame)) * d / n;
        const float t1 = static_cast<float>(std::min<std::uint64_t>(frames, span.end_frame)) * d / n;
        if (word.text.empty()) word.start = t0;
        word.text += token;
        word.confidence_sum += span.probability;
        word.confidence_count += 1;
        word.end = std::isnan(t1) || t0 > t1 ? t0 : t1;
    }
    flush_wav2vec2_ctc_word(words, word);
    return words;
}

decoding::PhraseEncoding encode_wav2vec2_phrase_bias(const Wav2Vec2CtcTokenizer& tokenizer, std::string_view phrase) {
    return decoding::as_phrase_encoding(decoding::encode_phrase_bias_chars(phrase, tokenizer.token_ids, "|", true, "wav2vec2-ctc"));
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
