/*
 * Loads, sizes and uses a byte-level BPE tokenizer whose token and merge lists come from a pack's
 * metadata. Loading takes two steps: the lists are read and checked against the declared
 * vocabulary size, then a lookup table is built from each. Encoding needs both tables, decoding
 * only the token table. The memory quote works from the lists alone, so it can be had before the
 * tables exist, while the measure reads the finished tables.
 */
#include "decoding/gguf_bpe_tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/checked_math.h"
#include "common/utf8_lossy.h"
#include "packs/tokenizer_keys.h"

namespace vestral::decoding {

namespace {

// Sums the text lengths with a checked add, so an overflow becomes a quote error naming the label
// and the quantity instead of a small wrapped total. An empty list gives 0.
std::expected<std::uint64_t, RuntimeMemoryQuoteError> text_bytes(std::span<const std::string> texts, std::string_view label,
                                                                std::string_view what) {
    std::uint64_t sum = 0;
    for (const auto& t : texts) {
        auto next = checked_add<std::uint64_t>(sum, t.size());
        if (!next) return std::unexpected(quote_helper_overflow(label, what));
        sum = *next;
    }
    return sum;
}

}  // namespace

// The checks run from emptiness through the ceilings to the vocabulary match, and the first that
// fails decides the message.
std::expected<void, std::string> check_gguf_bpe_tokenizer_sizes(std::size_t token_count, std::size_t merge_count,
                                                                std::uint32_t declared_vocab_size, std::string_view label) {
    if (token_count == 0) return std::unexpected(fmt::format("{} GGUF tokenizer tokens cannot be empty", label));
    if (merge_count == 0) return std::unexpected(fmt::format("{} GGUF tokenizer merges cannot be empty", label));
    if (token_count > kMaxGgufBpeTokens) {
        return std::unexpected(fmt::format("{} GGUF tokenizer token count {} exceeds ceiling {}", label, token_count, kMaxGgufBpeTokens));
    }
    if (merge_count > kMaxGgufBpeMerges) {
        return std::unexpected(fmt::format("{} GGUF tokenizer merge count {} exceeds ceiling {}", label, merge_count, kMaxGgufBpeMerges));
    }
    // The ceiling test above has to come first: it keeps the count within 32 bits, so this cast
    // loses nothing. Without it a count of 2^32 + 5 would match a declared size of 5.
    if (static_cast<std::uint32_t>(token_count) != declared_vocab_size) {
        return std::unexpected(fmt::format("{} GGUF tokenizer token count {} does not match declared vocab_size {}", label,
                                           token_count, declared_vocab_size));
    }
    return {};
}

std::expected<GgufBpeLists, std::string> read_gguf_bpe_lists(const ggml_runtime::GgufMetadata& metadata, std::string_view vocab_size_key,
                                                             std::string_view label) {
    auto tokens = ggml_runtime::gguf_tokenizer_string_array(metadata, "tokenizer.ggml.tokens", label);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    auto merges = ggml_runtime::gguf_tokenizer_string_array(metadata, "tokenizer.ggml.merges", label);
    if (!merges) return std::unexpected(std::move(merges.error()));
    auto vocab_size = ggml_runtime::gguf_tokenizer_required_u32(metadata, vocab_size_key, label);
    if (!vocab_size) return std::unexpected(std::move(vocab_size.error()));
    if (auto sizes = check_gguf_bpe_tokenizer_sizes((*tokens)->size(), (*merges)->size(), *vocab_size, label); !sizes) {
        return std::unexpected(std::move(sizes.error()));
    }
    // The result holds spans, not copies, so the lists they point into must outlive it.
    return GgufBpeLists{**tokens, **merges};
}

// Does not repeat the size checks, so callers that need them run read_gguf_bpe_lists or
// check_gguf_bpe_tokenizer_sizes beforehand. Both label views are stored in the tokenizer as they
// are, so their text must live at least as long as it does.
std::expected<GgufBpeTokenizer, std::string> build_bpe_tokenizer(std::span<const std::string> tokens,
                                                                 std::span<const std::string> merges, std::string_view label,
                                                                 std::string_view second_label) {
    auto token_table = TextTable::of(tokens, label);
    if (!token_table) return std::unexpected(std::move(token_table.error()));
    auto merge_table = TextTable::of(merges, label);
    if (!merge_table) return std::unexpected(std::move(merge_table.error()));
    return GgufBpeTokenizer{std::move(*token_table), std::move(*merge_table), label, second_label};
}

std::expected<std::vector<std::uint32_t>, std::string> encode_with_gguf_bpe_tokenizer(const GgufBpeTokenizer& tokenizer,
                                                                                     std::string_view text) {
    auto ids = gpt2_bpe_encode(text, tokenizer.tokens, tokenizer.merge_ranks, tokenizer.label);
    // The typed encode error is flattened to its text here, so callers cannot tell which piece
    // failed except by reading the message.
    if (!ids) return std::unexpected(ids.error().to_string());
    return std::move(*ids);
}

std::expected<std::uint64_t, RuntimeMemoryQuoteError> quote_gpt2_bpe_tokenizer(std::span<const std::string> tokens,
                                                                               std::span<const std::string> merges,
                                                                               std::string_view label) {
    auto token_bytes = text_bytes(tokens, label, "tokenizer token text byte count");
    if (!token_bytes) return std::unexpected(token_bytes.error());
    auto merge_bytes = text_bytes(merges, label, "tokenizer merge text byte count");
    if (!merge_bytes) return std::unexpected(merge_bytes.error());
    // Each table is quoted from its entry count and its total text bytes, the two figures known
    // before anything is built.
    const auto token_table = TextTable::quoted_bytes(tokens.size(), *token_bytes);
    const auto merge_table = TextTable::quoted_bytes(merges.size(), *merge_bytes);
    // An overflow in either table's quote or in their sum ends up as the same "tokenizer retained
    // bytes" error.
    const auto sum = token_table && merge_table ? checked_add(*token_table, *merge_table) : std::nullopt;
    if (!sum) return std::unexpected(quote_helper_overflow(label, "tokenizer retained bytes"));
    return *sum;
}

std::expected<std::uint64_t, RuntimeMemoryQuoteError> quote_moss_gguf_tokenizer(const ggml_runtime::GgufMetadata& metadata) {
    constexpr std::string_view kLabel = "MOSS-Transcribe-Diarize";
    std::array<const std::vector<std::string>*, 2> lists{};
    const std::array<std::string_view, 2> keys = {"tokenizer.ggml.tokens", "tokenizer.ggml.merges"};
    // Tokens are looked up before merges, so a pack lacking both is reported as missing the tokens
    // key. The pointers borrow from the metadata and are used only within this call.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        lists[i] = ggml_runtime::find_metadata_value<std::vector<std::string>>(metadata, keys[i]);
        if (lists[i] == nullptr) return std::unexpected(runtime_memory_quote_error(kLabel, fmt::format("metadata is missing '{}'", keys[i])));
    }
    return quote_gpt2_bpe_tokenizer(*lists[0], *lists[1], kLabel);
}

std::uint64_t measure_gguf_bpe_tokenizer_bytes(const GgufBpeTokenizer& tokenizer) {
    return tokenizer.tokens.retained_bytes() + tokenizer.merge_ranks.retained_bytes();
}

std::expected<void, execution::NativeAsrError> gguf_token_id_checked(const GgufBpeTokenizer& tokenizer, std::uint32_t id) {
    // Ids count from 0, so with a vocabulary of 100 the id 99 passes and 100 is refused.
    if (id < tokenizer.tokens.size()) return {};
    return std::unexpected(execution::NativeAsrError::model_pack_unsupported(fmt::format(
        "{} tokenizer token id {} is out of range for vocab size {}", tokenizer.second_label, id, tokenizer.tokens.size())));
}

std::expected<std::string, execution::NativeAsrError> decode_bpe_token_ids(const GgufBpeTokenizer& tokenizer,
                                                                         std::span<const std::uint32_t> special_ids,
                                                                         std::span<const std::uint32_t> ids) {
    // Raw bytes of all tokens are joined before the UTF-8 conversion because one character may be
    // split over two tokens. If C3 and A9 come from neighbouring ids, the joined bytes read as one
    // é; converted one by one, each would become U+FFFD.
    std::string bytes;
    for (std::uint32_t id : ids) {
        // Skipping comes before the range check, so a special id beyond the token table is passed
        // over rather than failing the decode.
        if (std::ranges::find(special_ids, id) != special_ids.end()) continue;
        if (id >= tokenizer.tokens.size()) {
            return std::unexpected(execution::NativeAsrError::session_failed(
                fmt::format("{} tokenizer id {} is not in vocab", tokenizer.second_label, id)));
        }
        bytes += gpt2_unicode_to_bytes(tokenizer.tokens[id]);
    }
    return utf8_lossy(bytes);
}

}  // namespace vestral::decoding
