/*
 * Fills a pack's size and token-id slots from its metadata, then judges the numbers in place. The
 * tables hold pointers to the caller's slots, so the read and the checks meet only through those
 * slots, and a check makes sense only once they are filled. The id and head relations are separate
 * calls that read_gguf_sizes does not make.
 */
#include "packs/gguf_size_keys.h"

#include <fmt/format.h>

#include <string>

#include "common/first_failure.h"

namespace vestral::ggml_runtime {

namespace {

MetadataEntryError invalid_entry(std::string_view key, std::string message) { return {MetadataEntryError::Kind::Invalid, std::string(key), std::move(message)}; }

}  // namespace

std::expected<void, MetadataEntryError> read_gguf_size_entries(const GgufMetadata& metadata, std::span<const GgufSizeKey> sizes,
                                                               std::span<const GgufTokenIdKey> ids) {
    FirstFailure<MetadataEntryError> read;
    for (const GgufSizeKey& k : sizes) {
        // Written only when a value came back, so otherwise the caller's number stays as it was.
        if (auto value = read.value([&] { return require_import_u64_entry(metadata, k.key); })) *k.slot = *value;
    }
    for (const GgufTokenIdKey& k : ids) {
        if (auto value = read.value([&] { return read_gguf_u32_metadata(metadata, k.key); })) *k.slot = *value;
    }
    return std::move(read).result();
}

std::expected<void, MetadataEntryError> check_gguf_sizes(std::span<const GgufSizeKey> sizes, std::span<const std::size_t> ceiling_order) {
    FirstFailure<MetadataEntryError> check;
    for (const GgufSizeKey& k : sizes) check.refuse_if(*k.slot == 0, [&] { return invalid_entry(k.key, "value must be greater than 0"); });
    auto judge_ceiling = [&](const GgufSizeKey& k) {
        check.refuse_if(*k.slot > k.ceiling, [&] { return invalid_entry(k.key, fmt::format("value {} exceeds the architecture ceiling {}", *k.slot, k.ceiling)); });
    };
    if (ceiling_order.empty()) {
        for (const GgufSizeKey& k : sizes) judge_ceiling(k);
    } else {
        // Each index must be below sizes.size(), as it is used directly; a size left out of a
        // non-empty order gets no ceiling check.
        for (std::size_t i : ceiling_order) judge_ceiling(sizes[i]);
    }
    return std::move(check).result();
}

std::expected<void, MetadataEntryError> read_gguf_sizes(const GgufMetadata& metadata, std::span<const GgufSizeKey> sizes,
                                                        std::span<const GgufTokenIdKey> ids, std::span<const std::size_t> ceiling_order) {
    // A slot whose key failed holds nothing to judge.
    if (auto read = read_gguf_size_entries(metadata, sizes, ids); !read) return read;
    return check_gguf_sizes(sizes, ceiling_order);
}

std::expected<void, MetadataEntryError> check_gguf_token_ids(std::span<const GgufTokenIdKey> ids, std::uint64_t vocab_size) {
    for (const GgufTokenIdKey& k : ids) {
        // With a vocab_size of 100 the last good id is 99; a vocab_size of 0 refuses every id.
        if (*k.slot >= vocab_size) return std::unexpected(invalid_entry(k.key, fmt::format("token id {} out of range for vocab_size {}", *k.slot, vocab_size)));
    }
    return {};
}

std::expected<void, MetadataEntryError> check_gguf_head_width(std::string_view key, std::uint64_t n_heads, std::uint64_t head_dim, std::uint64_t d_model) {
    std::uint64_t product = 0;
    // A wrapped product must not count as a match: 2^32 heads of width 2^32 would wrap to 0 and
    // equal a d_model of 0. In range, 12 * 64 passes for a d_model of 768.
    if (!__builtin_mul_overflow(n_heads, head_dim, &product) && product == d_model) return {};
    return std::unexpected(invalid_entry(key, fmt::format("n_heads {} * head_dim {} != d_model {}", n_heads, head_dim, d_model)));
}

std::expected<void, MetadataEntryError> check_gguf_head_groups(std::string_view key, std::uint64_t n_heads, std::uint64_t n_kv_heads) {
    // Zero is ruled out first because a remainder by zero is undefined. 12 heads with 4 pass; 12
    // with 5 leave 2 and are refused.
    if (n_kv_heads != 0 && n_heads % n_kv_heads == 0) return {};
    return std::unexpected(invalid_entry(key, fmt::format("n_heads {} is not a multiple of n_kv_heads {}", n_heads, n_kv_heads)));
}

}  // namespace vestral::ggml_runtime
