#pragma once
// A host key-value cache held against the host-memory budget: its bytes quoted (both planes of
// every layer plus the layer table), admitted, allocated and measured; or built deferred, with no
// admission, its planes allocated by the first write of each layer.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host_memory/host_state_admission.h"
#include "models/qwen_decoder/host_kv_cache.h"

namespace vestral::models::qwen_decoder {

// The cache and, when admitted, the reservation that holds its bytes while it lives.
struct QwenHostKvCacheOwner {
    std::optional<host_memory::AdmittedHostReservation> admission;
    QwenHostKvCache cache;  // freed before the reservation is released
};

// (2 × n_layers) × max_positions × n_kv_heads × row bytes of the element type, plus one layer
// record per layer.
std::expected<std::uint64_t, std::string> quote_qwen_host_kv_cache_bytes(std::uint64_t n_layers, std::uint64_t max_positions,
                                                                        std::uint64_t n_kv_heads, std::uint64_t head_dim,
                                                                        KvElementType element_type);

// `resource_id` names the cache in host-memory accounting ("qwen3-asr.decoder.self-kv.host", ...).
std::expected<QwenHostKvCacheOwner, std::string> allocate_qwen_host_kv_cache(std::string_view resource_id, std::uint64_t n_layers,
                                                                            std::uint64_t max_positions, std::uint64_t n_kv_heads,
                                                                            std::uint64_t head_dim, KvElementType element_type,
                                                                            bool deferred);

}  // namespace vestral::models::qwen_decoder
