#include "packs/gguf_size_keys.h"

#include <fmt/format.h>

#include <string>

#include "common/first_failure.h"

namespace vestral::ggml_runtime {

std::expected<void, MetadataEntryError> read_gguf_sizes(const GgufMetadata& metadata, std::span<const GgufSizeKey> keys,
                                                        std::span<const std::size_t> ceiling_order) {
    FirstFailure<MetadataEntryError> read;
    for (const GgufSizeKey& k : keys) {
        if (auto value = read.value([&] { return require_import_u64_entry(metadata, k.key); })) *k.slot = *value;
    }
    // A slot whose key failed holds nothing to judge.
    if (!read) return std::move(read).result();
    auto invalid = [](std::string_view key, std::string message) {
        return MetadataEntryError{MetadataEntryError::Kind::Invalid, std::string(key), std::move(message)};
    };
    for (const GgufSizeKey& k : keys) read.refuse_if(*k.slot == 0, [&] { return invalid(k.key, "value must be greater than 0"); });
    auto judge_ceiling = [&](const GgufSizeKey& k) {
        read.refuse_if(*k.slot > k.ceiling, [&] { return invalid(k.key, fmt::format("value {} exceeds the architecture ceiling {}", *k.slot, k.ceiling)); });
    };
    if (ceiling_order.empty()) {
        for (const GgufSizeKey& k : keys) judge_ceiling(k);
    } else {
        for (std::size_t i : ceiling_order) judge_ceiling(keys[i]);
    }
    return read.status();
}

}  // namespace vestral::ggml_runtime
