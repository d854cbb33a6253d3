#pragma once
// A table of a pack's architecture sizes, read in one pass: every key first, then every size above
// zero, then every size under its ceiling, so a pack reports its first missing key before any
// judged value.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "packs/gguf_metadata.h"

namespace vestral::ggml_runtime {

struct GgufSizeKey {
    std::string_view key;
    std::uint64_t* slot;
    std::uint64_t ceiling;
};

// The ceilings are judged in `ceiling_order` (indices into `keys`), or in table order when empty.
std::expected<void, MetadataEntryError> read_gguf_sizes(const GgufMetadata& metadata, std::span<const GgufSizeKey> keys,
                                                        std::span<const std::size_t> ceiling_order = {});

}  // namespace vestral::ggml_runtime
