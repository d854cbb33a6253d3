#include "decoding/gguf_bpe_tokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "common/checked_math.h"
#include "common/utf8_lossy.h"

namespace vestral::decoding {

namespace {

constexpr std::uint64_t kVectorEntryBytes = 24;
constexpr std::uint64_t kMapEntryBytes = 32;

// Heap bytes of a string: inline (short) strings count their length, so that a quote from
// lengths predicts the measurement.
std::uint64_t retained_text_bytes(const std::string& s) {
    static const std::size_t inline_capacity = std::string().capacity();
    return s.capacity() > inline_capacity ? s.capacity() : s.size();
}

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

class MeasuredBytes {
public:
    explicit MeasuredBytes(std::string_view label) : label_(label) {}
    bool add_product(std::string_view part, std::uint64_t count, std::uint64_t width) {
        auto bytes = checked_mul(count, width);
        if (!bytes) return fail(part, "byte count overflowed");
        return add(part, *bytes);
    }
    bool add(std::string_view part, std::uint64_t bytes) {
        auto sum = checked_add(total_, bytes);
        if (!sum) return fail(part, "retained system-memory byte sum overflowed");
        total_ = *sum;
        return true;
    }
    std::expected<std::uint64_t, std::string> result() const {
        if (error_.empty()) return total_;
        return std::unexpected(error_);
    }

private:
    bool fail(std::string_view part, std::string_view what) {
        error_ = fmt::format("{} tokenizer {} {}", label_, part, what);
        return false;
    }
    std::string_view label_;
    std::uint64_t total_ = 0;
    std::string error_;
};

}  // namespace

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
    if (static_cast<std::uint32_t>(token_count) != declared_vocab_size) {
        return std::unexpected(fmt::format("{} GGUF tokenizer token count {} does not match declared vocab_size {}", label,
                                           token_count, declared_vocab_size));
    }
    return {};
}

std::expected<GgufBpeTokenizer, std::string> build_bpe_tokenizer(std::span<const std::string> tokens,
                                                                 std::span<const std::string> merges, std::string_view label,
                                                                 std::string_view second_label) {
    GgufBpeTokenizer t;
    t.label = label;
    t.second_label = second_label;
    t.tokens.assign(tokens.begin(), tokens.end());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(fmt::format("{} tokenizer token index {} exceeds u32 range", label, i));
        }
        t.token_map.insert_or_assign(tokens[i], static_cast<std::uint32_t>(i));
    }
    for (std::size_t i = 0; i < merges.size(); ++i) t.merge_ranks.insert_or_assign(merges[i], i);
    return t;
}

std::expected<std::vector<std::uint32_t>, std::string> encode_with_gguf_bpe_tokenizer(const GgufBpeTokenizer& tokenizer,
                                                                                     std::string_view text) {
    auto ids = gpt2_bpe_encode(text, tokenizer.token_map, tokenizer.merge_ranks, tokenizer.label);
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
    if (*token_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(quote_helper_overflow(label, "tokenizer token text copies byte count"));
    }
    const std::uint64_t t = tokens.size();
    const std::uint64_t m = merges.size();
    std::optional<std::uint64_t> sum = std::uint64_t{0};
    for (auto term : {checked_mul(t, kVectorEntryBytes), checked_mul(t, kMapEntryBytes), checked_mul(*token_bytes, std::uint64_t{2}),
                      checked_mul(m, kMapEntryBytes), std::optional<std::uint64_t>(*merge_bytes)}) {
        sum = sum && term ? checked_add(*sum, *term) : std::nullopt;
    }
    if (!sum) return std::unexpected(quote_helper_overflow(label, "tokenizer retained bytes"));
    return *sum;
}

std::expected<std::uint64_t, RuntimeMemoryQuoteError> quote_moss_gguf_tokenizer(const ggml_runtime::GgufMetadata& metadata) {
    constexpr std::string_view kLabel = "MOSS-Transcribe-Diarize";
    std::array<const std::vector<std::string>*, 2> lists{};
    const std::array<std::string_view, 2> keys = {"tokenizer.ggml.tokens", "tokenizer.ggml.merges"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto it = metadata.values.find(std::string(keys[i]));
        if (it != metadata.values.end()) lists[i] = std::get_if<std::vector<std::string>>(&it->second.v);
        if (lists[i] == nullptr) return std::unexpected(runtime_memory_quote_error(kLabel, fmt::format("metadata is missing '{}'", keys[i])));
    }
    return quote_gpt2_bpe_tokenizer(*lists[0], *lists[1], kLabel);
}

std::expected<std::uint64_t, std::string> measure_gguf_bpe_tokenizer_bytes(const GgufBpeTokenizer& tokenizer,
                                                                          std::string_view label) {
    MeasuredBytes m(label);
    bool ok = m.add_product("id table", tokenizer.tokens.capacity(), kVectorEntryBytes);
    for (const auto& t : tokenizer.tokens) ok = ok && m.add("id token", retained_text_bytes(t));
    ok = ok && m.add_product("token map", tokenizer.token_map.size(), kMapEntryBytes);
    ok = ok && m.add_product("merge map", tokenizer.merge_ranks.size(), kMapEntryBytes);
    for (const auto& [key, id] : tokenizer.token_map) ok = ok && m.add("map key", retained_text_bytes(key));
    for (const auto& [key, rank] : tokenizer.merge_ranks) ok = ok && m.add("map key", retained_text_bytes(key));
    return m.result();
}

std::expected<void, execution::NativeAsrError> gguf_token_id_checked(const GgufBpeTokenizer& tokenizer, std::uint32_t id) {
    if (id < tokenizer.tokens.size()) return {};
    return std::unexpected(execution::NativeAsrError::model_pack_unsupported(fmt::format(
        "{} tokenizer token id {} is out of range for vocab size {}", tokenizer.second_label, id, tokenizer.tokens.size())));
}

std::expected<std::string, execution::NativeAsrError> decode_bpe_token_ids(const GgufBpeTokenizer& tokenizer,
                                                                         std::span<const std::uint32_t> special_ids,
                                                                         std::span<const std::uint32_t> ids) {
    std::string bytes;
    for (std::uint32_t id : ids) {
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
