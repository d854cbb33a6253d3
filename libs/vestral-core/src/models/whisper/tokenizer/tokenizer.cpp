/*
 * Checks a pack's tokenizer keys and builds one record from them, which the other functions then
 * read without changing it. The loader proves that each special id lies inside the vocabulary and
 * that the four control tokens have the expected text, so later code can use those ids directly.
 * Decoding, encoding and prefix building all go through the record's two text tables and its
 * special ids.
 */
#include "models/whisper/tokenizer/tokenizer.h"

#include <fmt/format.h>

#include "common/first_failure.h"
#include "common/retained_bytes.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "common/utf8_lossy.h"
#include "packs/gguf_metadata.h"
#include "packs/tokenizer_keys.h"

namespace vestral::models::whisper {

// The order matters: whisper_first_language_code returns the first entry that the vocabulary has.
// Codes are not all two letters long ("haw"), so nothing may assume a fixed width.
const std::vector<std::string_view> whisper_language_codes = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id", "hi", "fi", "vi",
    "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk",
    "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
    "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo",
    "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

namespace {

constexpr std::string_view kLabel = "Whisper";

// Yields only the error side, so functions with different success types can return it alike.
std::unexpected<std::string> tokenizer_fail(std::string text) { return std::unexpected(std::move(text)); }

std::string language_token(std::string_view code) { return fmt::format("<|{}|>", code); }

}  // namespace

std::expected<WhisperTokenizer, std::string> load_whisper_gguf_tokenizer(const ggml_runtime::GgufMetadata& m) {
    FirstFailure<std::string> read;
    const std::string model_name(trim_unicode_whitespace(read.take([&] { return ggml_runtime::gguf_tokenizer_nonempty_string(m, "tokenizer.ggml.model", kLabel); })));
    // The name is trimmed and compared without regard to ASCII case, so " GPT2 " is accepted.
    read.refuse_if(!equals_ignore_ascii_case(model_name, "gpt2"), [&] {
        return fmt::format("Whisper GGUF tokenizer key '{}' must be '{}', got '{}'", "tokenizer.ggml.model", "gpt2", model_name);
    });
    const auto* tokens = read.take([&] { return ggml_runtime::gguf_tokenizer_nonempty_string_array(m, "tokenizer.ggml.tokens", kLabel); });
    const auto* merges = read.take([&] { return ggml_runtime::gguf_tokenizer_nonempty_string_array(m, "tokenizer.ggml.merges", kLabel); });
    const auto* specials = read.take([&] { return ggml_runtime::gguf_tokenizer_u32_array(m, "tokenizer.ggml.special_token_ids", kLabel); });
    read.refuse_if(specials && specials->empty(),
                   [] { return fmt::format("{} GGUF tokenizer key '{}' cannot be empty", kLabel, "tokenizer.ggml.special_token_ids"); });
    // Zero stands in when the token array could not be read, so the count checks below need no
    // null test of their own.
    const std::uint64_t count = tokens ? tokens->size() : 0;
    const auto vocab_size = read.take([&] { return ggml_runtime::gguf_tokenizer_u32(m, "whisper.vocab_size", kLabel); });
    // Token ids are 32-bit, hence the first limit. The second catches a pack whose list and
    // declared size disagree, such as 100 tokens against a vocab_size of 101. Without a vocab_size
    // neither check applies.
    read.refuse_if(vocab_size && count > 0xFFFF'FFFFull, [&] { return fmt::format("Whisper GGUF tokenizer token count {} exceeds u32", count); })
        .refuse_if(vocab_size && count != *vocab_size,
                   [&] { return fmt::format("Whisper GGUF tokenizer token count {} does not match '{}'={}", count, "whisper.vocab_size", *vocab_size); });
    // kIdKeys, kExpected and ids are parallel, and the assignments at the end of the function rely
    // on the same order: start, end, transcribe, no-timestamps. Change them together.
    constexpr std::string_view kIdKeys[] = {"tokenizer.ggml.sot_token_id", "tokenizer.ggml.eot_token_id", "tokenizer.ggml.transcribe_token_id",
                                            "tokenizer.ggml.no_timestamps_token_id"};
    constexpr std::string_view kExpected[] = {"<|startoftranscript|>", "<|endoftext|>", "<|transcribe|>", "<|notimestamps|>"};
    std::uint32_t ids[4] = {};
    for (std::size_t i = 0; i < 4; ++i) ids[i] = read.take([&] { return ggml_runtime::gguf_tokenizer_required_u32(m, kIdKeys[i], kLabel); });
    // This return must come before the arrays are dereferenced, since a failed read leaves nothing
    // to point at.
    if (!read) return std::move(read).failure();
    WhisperTokenizer t;
    t.tokens = read.take([&] { return decoding::TextTable::of(*tokens, kLabel); });
    t.merges = read.take([&] { return decoding::TextTable::of(*merges, kLabel); });
    if (!read) return std::move(read).failure();
    for (std::size_t i = 0; i < 4; ++i) {
        // The range test guards the table access after it: with 100 tokens, id 99 passes and id
        // 100 is refused. The text must then match exactly, so an id that points at the wrong
        // token stops the load.
        if (ids[i] >= count) return tokenizer_fail(fmt::format("Whisper tokenizer special token id {} for '{}' is out of range", ids[i], kExpected[i]));
        if (t.tokens[ids[i]] != kExpected[i]) {
            return tokenizer_fail(fmt::format("Whisper tokenizer special token id {} expected '{}', found '{}'", ids[i], kExpected[i], t.tokens[ids[i]]));
        }
    }
    for (std::uint32_t id : *specials) {
        if (id >= count) return tokenizer_fail(fmt::format("Whisper GGUF tokenizer special token id {} is out of range for vocab size {}", id, count));
        t.special_ids.insert(id);
    }
    // The four control ids join the set even when the pack's own list omits them, so decoding
    // skips them too. Repeated ids collapse in the set.
    t.special_ids.insert(std::begin(ids), std::end(ids));
    t.sot_id = ids[0];
    t.eot_id = ids[1];
    t.transcribe_id = ids[2];
    t.no_timestamps_id = ids[3];
    return t;
}

std::expected<std::string, std::string> whisper_decode_tokens(const WhisperTokenizer& t, const std::vector<std::uint32_t>& ids) {
    // Bytes are gathered over all tokens and converted once at the end. A character may be split
    // between tokens, for example the bytes C3 and A9 of "é", and converting token by token would
    // lose it.
    std::string bytes;
    for (std::uint32_t id : ids) {
        if (t.special_ids.contains(id)) continue;
        // Ids above the no-timestamps token are dropped before the vocabulary check, so with that
        // token at 100 an id of 101 is skipped even if the vocabulary ends there.
        if (t.no_timestamps_id && *t.no_timestamps_id != 0xFFFF'FFFFu && id > *t.no_timestamps_id) continue;
        if (id >= t.tokens.size()) return tokenizer_fail(fmt::format("Whisper tokenizer id {} is not in vocab", id));
        bytes += decoding::gpt2_unicode_to_bytes(t.tokens[id]);
    }
    return utf8_lossy(bytes);
}

std::expected<std::vector<std::uint32_t>, std::string> encode_whisper_text(const WhisperTokenizer& t, std::string_view text) {
    auto ids = decoding::gpt2_bpe_encode(text, t.tokens, t.merges, kLabel);
    if (!ids) return tokenizer_fail(ids.error().to_string());
    return std::move(*ids);
}

std::optional<std::uint32_t> whisper_token_id(const WhisperTokenizer& t, std::string_view token) {
    return t.tokens.find(token);
}

std::expected<std::vector<std::uint32_t>, WhisperPrefixFailure> whisper_decoder_prefix_ids(const WhisperTokenizer& t, std::uint32_t start_id,
                                                                                          std::optional<std::string_view> language,
                                                                                          bool translate, bool multilingual) {
    std::vector<std::uint32_t> prefix{start_id};
    // For a multilingual pack, language " FR " without translation gives start, <|fr|>,
    // transcribe, no-timestamps. For any other pack the language and translate arguments are
    // ignored, and the prefix is start and no-timestamps.
    if (multilingual) {
        // Language codes are ASCII; other letters are kept as they are.
        const std::string code = language ? to_ascii_lower(trim_unicode_whitespace(*language)) : std::string();
        // Any code other than "en" must have a token, or the caller gets the code back in the
        // failure. No language, a blank one and "en" all mean English, whose token is simply left
        // out when the vocabulary lacks it.
        if (!code.empty() && code != "en") {
            const auto id = whisper_token_id(t, language_token(code));
            if (!id) return std::unexpected(WhisperPrefixFailure{WhisperPrefixFailure::Kind::MissingLanguage, code});
            prefix.push_back(*id);
        } else if (const auto en = whisper_token_id(t, "<|en|>")) {
            prefix.push_back(*en);
        }
        // Translation fails without its token, because leaving it out would drop the requested
        // task; a missing transcribe token is tolerated.
        if (translate) {
            const auto id = whisper_token_id(t, "<|translate|>");
            if (!id) return std::unexpected(WhisperPrefixFailure{WhisperPrefixFailure::Kind::MissingTranslate, {}});
            prefix.push_back(*id);
        } else if (t.transcribe_id) {
            prefix.push_back(*t.transcribe_id);
        }
    }
    if (t.no_timestamps_id) prefix.push_back(*t.no_timestamps_id);
    return prefix;
}

std::optional<std::string_view> whisper_first_language_code(const WhisperTokenizer& t) {
    for (auto code : whisper_language_codes) {
        // The returned view points into the static code list, not into the tokenizer, so it stays
        // valid after the record is gone.
        if (t.tokens.contains(language_token(code))) return code;
    }
    return std::nullopt;
}

std::expected<std::uint64_t, std::string> quote_whisper_tokenizer(const WhisperTokenizer& t) {
    RetainedByteTally sum;
    sum.add_bytes("whisper tokenizer tokens", t.tokens.retained_bytes());
    sum.add_bytes("whisper tokenizer merges", t.merges.retained_bytes());
    std::uint64_t special_bytes = 0;
    // Counts four bytes per id, so 100 ids give 400; the set's node overhead is not included. The
    // multiplication is checked because a wrapped product would pass for a small, valid size.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(t.special_ids.size()), sizeof(std::uint32_t), &special_bytes)) {
        sum.fail("whisper tokenizer special-token bytes overflowed");
    }
    sum.add_bytes("whisper tokenizer special-token entries", special_bytes);
    return sum.total();
}

}  // namespace vestral::models::whisper
