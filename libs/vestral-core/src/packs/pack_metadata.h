#pragma once
// Typed puts into a pack metadata map (integers as U32, floating-point values as decimal text)
// and the checked reads of a pack's metadata that report the key with every failure.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packs/gguf_metadata.h"
#include "packs/gguf_write.h"

namespace vestral::ggml_runtime {

void put_pack_metadata_string(PackMetadataMap& map, std::string_view key, std::string_view value);
void put_pack_metadata_decimal(PackMetadataMap& map, std::string_view key, std::uint32_t value);
void put_pack_metadata_f32_text(PackMetadataMap& map, std::string_view key, float value);
void put_pack_metadata_f64_text(PackMetadataMap& map, std::string_view key, double value);
PackMetadataMap& put_pack_metadata_u32(PackMetadataMap& map, std::string_view key, std::uint32_t value);
void put_pack_metadata_u32_array(PackMetadataMap& map, std::string_view key, std::vector<std::uint32_t> values);

struct PackU32Entry {
    std::string_view key;
    std::uint64_t value;
};
// Puts the entries as U32 in order. The first value wider than 32 bits, which would change meaning
// when cut, ends the puts and is handed back for the caller's refusal.
std::optional<PackU32Entry> put_pack_metadata_u32_entries(PackMetadataMap& map, std::span<const PackU32Entry> entries);
void put_pack_metadata_string_array(PackMetadataMap& map, std::string_view key, std::vector<std::string> values);

// The shortest decimal text that reads back to the same value, never in exponent form.
std::string plain_decimal_text(float value);
std::string plain_decimal_text(double value);

// The map's keys as a reader sees them in the pack written from it: an import checks its keys with
// the reader before it writes anything.
GgufMetadata pack_metadata_as_read(const PackMetadataMap& map);

std::expected<std::optional<std::uint64_t>, MetadataEntryError> optional_metadata_u64(const GgufMetadata& metadata, std::string_view key);
std::expected<std::uint64_t, MetadataEntryError> require_metadata_u64(const GgufMetadata& metadata, std::string_view key);
std::expected<float, MetadataEntryError> require_metadata_f32(const GgufMetadata& metadata, std::string_view key);
std::expected<std::string, MetadataEntryError> require_metadata_string(const GgufMetadata& metadata, std::string_view key);
std::expected<std::uint32_t, MetadataEntryError> metadata_value_to_u32(std::uint64_t value, std::string_view key);
std::expected<void, MetadataEntryError> check_metadata_value_ceiling(std::uint64_t value, std::uint64_t ceiling, std::string_view key);
std::expected<void, MetadataEntryError> require_positive_metadata_value(std::uint64_t value, std::string_view key);

}  // namespace vestral::ggml_runtime
