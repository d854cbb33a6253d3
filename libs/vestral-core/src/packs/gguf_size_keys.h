#pragma once
// A table of a pack's architecture sizes and token ids, read in one pass: every key first, then
// every size above zero, then every size under its ceiling, so a pack reports its first missing
// key before any judged value; the ids are held below the vocabulary, the heads to the width.
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string_view>

#include "packs/gguf_metadata.h"

namespace vestral::ggml_runtime {

struct GgufSizeKey {
    std::string_view key;
    std::uint64_t* slot;
    std::uint64_t ceiling = std::numeric_limits<std::uint64_t>::max();
};

// A token id: read within 32 bits, judged against the vocabulary instead of zero.
struct GgufTokenIdKey {
    std::string_view key;
    std::uint32_t* slot;
};

// Every size key, then every id key, into its slot.
std::expected<void, MetadataEntryError> read_gguf_size_entries(const GgufMetadata& metadata, std::span<const GgufSizeKey> sizes,
                                                               std::span<const GgufTokenIdKey> ids = {});
// The above-zero checks, then the ceilings in `ceiling_order` (indices into `sizes`), or in table
// order when empty.
std::expected<void, MetadataEntryError> check_gguf_sizes(std::span<const GgufSizeKey> sizes, std::span<const std::size_t> ceiling_order = {});
// The read, then the checks.
std::expected<void, MetadataEntryError> read_gguf_sizes(const GgufMetadata& metadata, std::span<const GgufSizeKey> sizes,
                                                        std::span<const GgufTokenIdKey> ids = {}, std::span<const std::size_t> ceiling_order = {});
// Every id below `vocab_size`, in table order.
std::expected<void, MetadataEntryError> check_gguf_token_ids(std::span<const GgufTokenIdKey> ids, std::uint64_t vocab_size);

// The attention relations, refused under `key`: n_heads × head_dim is d_model; n_kv_heads divides n_heads.
std::expected<void, MetadataEntryError> check_gguf_head_width(std::string_view key, std::uint64_t n_heads, std::uint64_t head_dim, std::uint64_t d_model);
std::expected<void, MetadataEntryError> check_gguf_head_groups(std::string_view key, std::uint64_t n_heads, std::uint64_t n_kv_heads);

}  // namespace vestral::ggml_runtime
