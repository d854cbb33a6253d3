#pragma once
// The Qwen3-ASR text tokenizer carried in a pack's metadata: GPT-2 byte-level BPE checked against
// the pack's vocabulary size and marker ids, with the fixed Qwen special tokens written in at their
// ids. Immutable once loaded; read concurrently without a lock.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoding/gpt2_bpe.h"
#include "decoding/phrase_bias_encoding.h"
#include "packs/gguf_metadata.h"

namespace vestral::models::qwen {

inline constexpr std::string_view kQwen3AsrTokenizerLabel = "Qwen3-ASR";

struct Qwen3AsrTokenizer {
    decoding::TextTable tokens;  // by id; a repeated text finds its highest id
    decoding::TextTable merges;  // "left right" by rank; a repeated merge finds its last rank
    std::set<std::uint32_t> special_ids;  // audio start, end, pad, eos, pad: dropped from text
    std::uint32_t audio_start_id = 0, audio_end_id = 0, audio_pad_id = 0, eos_id = 0;
};

std::expected<Qwen3AsrTokenizer, std::string> load_qwen3_asr_tokenizer(const ggml_runtime::GgufMetadata& metadata);
// The metadata keys of a pack's vocabulary size and marker ids: audio start, end and pad, then
// the pack's other markers (for a transcribing pack its end token first).
struct QwenTokenizerKeys {
    std::string_view vocab_size;
    std::span<const std::string_view> ids;
};
std::expected<Qwen3AsrTokenizer, std::string> load_qwen_gguf_tokenizer(const ggml_runtime::GgufMetadata& metadata, const QwenTokenizerKeys& keys);
std::expected<std::vector<std::uint32_t>, std::string> encode_qwen3_asr_text(const Qwen3AsrTokenizer& tokenizer, std::string_view text);
// A phrase-bias word as written and after a blank, as it reads inside a sentence: one sequence
// when both encode alike, else both, the word as written first; none for a word without ids.
decoding::PhraseEncoding encode_qwen3_asr_phrase_bias_word(const Qwen3AsrTokenizer& tokenizer, std::string_view word);
// Special ids are skipped; bytes that are not UTF-8 become U+FFFD.
std::expected<std::string, std::string> qwen3_asr_token_text(const Qwen3AsrTokenizer& tokenizer, std::span<const std::uint32_t> ids);
// Host bytes the record keeps.
std::expected<std::uint64_t, std::string> qwen3_asr_tokenizer_retained_bytes(const Qwen3AsrTokenizer& tokenizer);

}  // namespace vestral::models::qwen
