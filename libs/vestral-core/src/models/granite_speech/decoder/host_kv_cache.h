#pragma once
// The host-memory key-value cache of the Granite decoder: per layer one K and one V vector of
// span × kv_heads × head_dim f32, position-major (head_dim fastest, then heads), reserved exactly
// and zeroed up front so what is retained equals what was quoted.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vestral::models::granite_speech {

using GraniteHostKvTable = std::vector<std::vector<float>>;

struct GraniteHostKvCache {
    GraniteHostKvTable k;
    GraniteHostKvTable v;
};

// The in-memory size of one layer vector's header, counted per table slot by quote and measurement.
inline constexpr std::uint64_t kGraniteHostKvSlotBytes = sizeof(std::vector<float>);

std::expected<GraniteHostKvCache, std::string> allocate_granite_host_kv_layers(std::uint64_t layers, std::uint64_t span,
                                                                               std::uint64_t kv_heads, std::uint64_t head_dim);

// One table (K or V): `layers` zeroed vectors of exactly `layer_len` f32.
std::expected<GraniteHostKvTable, std::string> allocate_granite_host_kv_table(std::uint64_t layers, std::uint64_t layer_len);

// Slot bytes of each table's capacity plus 4 bytes per f32 of capacity: of both tables, or of one.
std::expected<std::uint64_t, std::string> granite_host_kv_capacity(const GraniteHostKvCache& cache);
std::expected<std::uint64_t, std::string> granite_host_kv_table_bytes(const GraniteHostKvTable& table);

}  // namespace vestral::models::granite_speech
