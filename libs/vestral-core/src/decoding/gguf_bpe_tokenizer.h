#pragma once
// A byte-level BPE tokenizer loaded from a pack's "tokenizer.ggml.tokens" and
// "tokenizer.ggml.merges" lists: size checks, the record, its encode, and its memory figures.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoding/gpt2_bpe.h"
#include "decoding/runtime_memory_quote.h"
#include "execution/native_asr_error.h"
#include "packs/gguf_metadata.h"

namespace vestral::decoding {

inline constexpr std::size_t kMaxGgufBpeTokens = 1'000'000;
inline constexpr std::size_t kMaxGgufBpeMerges = 2'000'000;

// Loader refusals kept with the tokenizer they guard.
inline constexpr std::string_view kMossMissingImStart = "moss-transcribe-diarize tokenizer vocab has no '<|im_start|>' entry";
inline constexpr std::string_view kFireRedAedMissingTokens = "pack missing tokenizer.ggml.tokens";

struct GgufBpeTokenizer {
    TextTable tokens;              // by id; a repeated text finds its last id
    TextTable merge_ranks;         // "left right" by rank; a repeated merge its last rank
    std::string_view label;        // static; names the owner in every message
    std::string_view second_label; // static
};

std::expected<void, std::string> check_gguf_bpe_tokenizer_sizes(std::size_t token_count, std::size_t merge_count,
                                                                std::uint32_t declared_vocab_size, std::string_view label);

// The pack's two lists, read as its tokenizer keys and checked against the vocabulary size
// declared at `vocab_size_key`; each failure is the reader's or the size check's text for `label`.
struct GgufBpeLists {
    std::span<const std::string> tokens;
    std::span<const std::string> merges;
};
std::expected<GgufBpeLists, std::string> read_gguf_bpe_lists(const ggml_runtime::GgufMetadata& metadata, std::string_view vocab_size_key,
                                                             std::string_view label);

std::expected<GgufBpeTokenizer, std::string> build_bpe_tokenizer(std::span<const std::string> tokens,
                                                                 std::span<const std::string> merges, std::string_view label,
                                                                 std::string_view second_label);

std::expected<std::vector<std::uint32_t>, std::string> encode_with_gguf_bpe_tokenizer(const GgufBpeTokenizer& tokenizer,
                                                                                     std::string_view text);

// An id inside the token table; else "{display name} tokenizer token id {id} is out of range for
// vocab size {n}" as an unsupported pack.
std::expected<void, execution::NativeAsrError> gguf_token_id_checked(const GgufBpeTokenizer& tokenizer, std::uint32_t id);

// The text of the ids, skipping the family's special ids; bytes that are not UTF-8 become U+FFFD.
std::expected<std::string, execution::NativeAsrError> decode_bpe_token_ids(const GgufBpeTokenizer& tokenizer,
                                                                         std::span<const std::uint32_t> special_ids,
                                                                         std::span<const std::uint32_t> ids);

// Host bytes a tokenizer built from these lists will retain, computed before building it.
std::expected<std::uint64_t, RuntimeMemoryQuoteError> quote_gpt2_bpe_tokenizer(std::span<const std::string> tokens,
                                                                               std::span<const std::string> merges,
                                                                               std::string_view label);
std::expected<std::uint64_t, RuntimeMemoryQuoteError> quote_moss_gguf_tokenizer(const ggml_runtime::GgufMetadata& metadata);

// Host bytes a built tokenizer retains, by reserved capacity.
std::uint64_t measure_gguf_bpe_tokenizer_bytes(const GgufBpeTokenizer& tokenizer);

}  // namespace vestral::decoding
