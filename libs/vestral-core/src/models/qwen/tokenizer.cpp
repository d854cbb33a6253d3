/*
 * Loads a GPT-2 style byte-level tokenizer from pack metadata and converts between text and token
 * ids with it. Loading checks the metadata, overwrites known special tokens, then builds the token
 * and merge tables that the encode and decode functions share. Decoding leaves out the ids
 * recorded as special during loading, and phrase biasing encodes a word through the same path as
 * ordinary text.
 */
#include "models/qwen/tokenizer.h"

#include <fmt/format.h>

#include <utility>

#include "common/first_failure.h"
#include "common/retained_bytes.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "common/utf8_lossy.h"
#include "packs/tokenizer_keys.h"

namespace vestral::models::qwen {

namespace {

constexpr std::string_view kLabel = kQwen3AsrTokenizerLabel;

struct FixedSpecial {
    std::uint32_t id;
    std::string_view text;
};
// Written over whatever the pack's token list holds at these ids.
constexpr FixedSpecial kFixedSpecials[] = {
    {151643, "<|endoftext|>"},   {151644, "<|im_start|>"},        {151645, "<|im_end|>"},        {151646, "<|object_ref_start|>"},
    {151647, "<|object_ref_end|>"}, {151648, "<|box_start|>"},     {151649, "<|box_end|>"},       {151650, "<|quad_start|>"},
    {151651, "<|quad_end|>"},    {151652, "<|vision_start|>"},    {151653, "<|vision_end|>"},    {151654, "<|vision_pad|>"},
    {151655, "<|image_pad|>"},   {151656, "<|video_pad|>"},       {151669, "<|audio_start|>"},   {151670, "<|audio_end|>"},
    {151676, "<|audio_pad|>"},
};

std::unexpected<std::string> tokenizer_fail(std::string text) { return std::unexpected(std::move(text)); }

std::string not_in_vocab(std::uint32_t id) { return fmt::format("{} tokenizer id {} is not in vocab", kLabel, id); }

}  // namespace

std::expected<Qwen3AsrTokenizer, std::string> load_qwen3_asr_tokenizer(const ggml_runtime::GgufMetadata& m) {
    // The order is a contract with load_qwen_gguf_tokenizer, which reads audio start, audio end,
    // audio pad and end-of-text by position. The fifth id is only added to the special set.
    static constexpr std::string_view kIdKeys[] = {"qwen3-asr.audio_start_token_id", "qwen3-asr.audio_end_token_id", "qwen3-asr.audio_pad_token_id",
                                                   "qwen3-asr.eos_token_id", "qwen3-asr.pad_token_id"};
    return load_qwen_gguf_tokenizer(m, {"qwen3-asr.llm.vocab_size", kIdKeys});
}

std::expected<Qwen3AsrTokenizer, std::string> load_qwen_gguf_tokenizer(const ggml_runtime::GgufMetadata& m, const QwenTokenizerKeys& keys) {
    const std::string_view kVocabSizeKey = keys.vocab_size;
    FirstFailure<std::string> read;
    const std::string model = read.then([&] { return ggml_runtime::gguf_tokenizer_nonempty_string(m, "tokenizer.ggml.model", kLabel); });
    const std::string model_name(trim_unicode_whitespace(model));
    // Compared after trimming and without regard to ASCII case, so " GPT2 " is accepted.
    read.refuse_if(!equals_ignore_ascii_case(model_name, "gpt2"), [&] {
        return fmt::format("{} GGUF tokenizer key '{}' must be '{}', got '{}'", kLabel, "tokenizer.ggml.model", "gpt2", model_name);
    });
    const auto* tokens = read.then([&] { return ggml_runtime::gguf_tokenizer_nonempty_string_array(m, "tokenizer.ggml.tokens", kLabel); });
    const auto* merges = read.then([&] { return ggml_runtime::gguf_tokenizer_nonempty_string_array(m, "tokenizer.ggml.merges", kLabel); });
    const std::uint32_t vocab_size = read.then([&] { return ggml_runtime::gguf_tokenizer_required_u32(m, kVocabSizeKey, kLabel); });
    // The list is null after a failed read; 0 lets the following checks be written without
    // touching it.
    const std::uint64_t count = tokens ? tokens->size() : 0;
    read.refuse_if(count > 0xFFFF'FFFFull, [&] { return fmt::format("{} GGUF tokenizer token count {} exceeds u32", kLabel, count); })
        .refuse_if(count != vocab_size, [&] {
            return fmt::format("{} GGUF tokenizer token count {} does not match '{}'={}", kLabel, count, kVocabSizeKey, vocab_size);
        });
    std::vector<std::uint32_t> ids(keys.ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = read.then([&] { return ggml_runtime::gguf_tokenizer_required_u32(m, keys.ids[i], kLabel); });
    // Must come before the lines below, which dereference the token list and rely on the ids
    // having been read.
    if (!read) return std::move(read).failure();
    for (std::uint32_t id : ids) {
        // Count is one past the last valid id: with 100 tokens, 99 passes and 100 is refused.
        if (id >= count) return tokenizer_fail(not_in_vocab(id));
    }
    // The fixed specials stand in the list in place of what the pack holds at their ids.
    std::vector<std::string_view> texts(tokens->begin(), tokens->end());
    for (const auto& [id, text] : kFixedSpecials) {
        // A shorter vocabulary just skips the specials it has no room for: with 151670 tokens, id
        // 151669 is replaced and 151670 is passed over.
        if (id < count) texts[id] = text;
    }
    Qwen3AsrTokenizer t;
    t.tokens = read.take([&] { return decoding::TextTable::of(texts, kLabel); });
    t.merges = read.take([&] { return decoding::TextTable::of(*merges, kLabel); });
    if (!read) return std::move(read).failure();
    // Only ids named by the keys become special. A fixed special outside them, such as a chat
    // marker, is still rendered as text when decoded.
    t.special_ids.insert(ids.begin(), ids.end());
    // The caller's key list needs at least three entries, in this order. A fourth is the end
    // token, which is 0 when absent.
    t.audio_start_id = ids[0];
    t.audio_end_id = ids[1];
    t.audio_pad_id = ids[2];
    t.eos_id = ids.size() > 3 ? ids[3] : 0;
    return t;
}

std::expected<std::vector<std::uint32_t>, std::string> encode_qwen3_asr_text(const Qwen3AsrTokenizer& t, std::string_view text) {
    auto ids = decoding::gpt2_bpe_encode(text, t.tokens, t.merges, kLabel);
    if (!ids) return tokenizer_fail(ids.error().to_string());
    return std::move(*ids);
}

std::expected<std::string, std::string> qwen3_asr_token_text(const Qwen3AsrTokenizer& t, std::span<const std::uint32_t> ids) {
    std::string bytes;
    for (std::uint32_t id : ids) {
        if (t.special_ids.contains(id)) continue;
        if (id >= t.tokens.size()) return tokenizer_fail(not_in_vocab(id));
        // Bytes are joined across tokens before UTF-8 is decoded, since one character may be
        // split: a token ending in C3 and the next starting with A9 together give "é", while
        // decoding each alone would damage both.
        bytes += decoding::gpt2_unicode_to_bytes(t.tokens[id]);
    }
    return utf8_lossy(bytes);
}

std::expected<std::uint64_t, std::string> qwen3_asr_tokenizer_retained_bytes(const Qwen3AsrTokenizer& t) {
    RetainedByteTally sum;
    sum.add_bytes("qwen tokenizer tokens", t.tokens.retained_bytes());
    sum.add_bytes("qwen tokenizer merges", t.merges.retained_bytes());
    // Each entry counts as 4 bytes, so 2^62 entries would reach 2^64 and wrap to 0. Five entries
    // come to 20 bytes.
    if (t.special_ids.size() >= (std::uint64_t{1} << 62)) sum.fail("qwen tokenizer special-token byte count overflowed");
    sum.add_bytes("qwen tokenizer special-token entries", std::uint64_t{4} * t.special_ids.size());
    return sum.total();
}

decoding::PhraseEncoding encode_qwen3_asr_phrase_bias_word(const Qwen3AsrTokenizer& tokenizer, std::string_view word) {
    FirstFailure<std::string> encode;
    auto plain = encode.then([&] { return encode_qwen3_asr_text(tokenizer, word); });
    // GPT-2 vocabularies keep a leading space inside the token, so a word in mid-sentence usually
    // has other ids than the same word at the start. Both forms are encoded so that either can be
    // biased.
    auto spaced = encode.then([&] { return encode_qwen3_asr_text(tokenizer, " " + std::string(word)); });
    if (!encode) return std::move(encode).failure();
    if (plain.empty()) return std::optional<decoding::TokenSequences>{};  // nothing to bias
    decoding::TokenSequences sequences{std::move(plain)};
    // Equal encodings are stored once, so the same sequence is not listed twice.
    if (spaced != sequences.front()) sequences.push_back(std::move(spaced));
    return std::optional<decoding::TokenSequences>{std::move(sequences)};
}

}  // namespace vestral::models::qwen
