#include "models/granite_speech/decoder/host_kv_cache.h"

#include <exception>

namespace vestral::models::granite_speech {

std::expected<GraniteHostKvCache, std::string> allocate_granite_host_kv_layers(std::uint64_t layers, std::uint64_t span, std::uint64_t kv_heads,
                                                                               std::uint64_t head_dim) {
    std::uint64_t row = 0, layer_len = 0;
    if (__builtin_mul_overflow(kv_heads, head_dim, &row)) return std::unexpected(std::string("granite host KV row width overflowed"));
    if (__builtin_mul_overflow(span, row, &layer_len)) return std::unexpected(std::string("granite host KV layer length overflowed"));
    auto k = allocate_granite_host_kv_table(layers, layer_len);
    if (!k) return std::unexpected(std::move(k.error()));
    auto v = allocate_granite_host_kv_table(layers, layer_len);
    if (!v) return std::unexpected(std::move(v.error()));  // the K table goes with `k`
    return GraniteHostKvCache{std::move(*k), std::move(*v)};
}

std::expected<GraniteHostKvTable, std::string> allocate_granite_host_kv_table(std::uint64_t layers, std::uint64_t layer_len) {
    GraniteHostKvTable table;
    try {
        table.reserve(layers);
    } catch (const std::exception& e) {
        return std::unexpected("granite host KV layer table allocation failed: " + std::string(e.what()));
    }
    for (std::uint64_t l = 0; l < layers; ++l) {
        std::vector<float> layer;
        try {
            layer.reserve(layer_len);
        } catch (const std::exception& e) {
            return std::unexpected("granite host KV layer allocation failed: " + std::string(e.what()));
        }
        layer.resize(layer_len, 0.0f);
        table.push_back(std::move(layer));
    }
    return table;
}

std::expected<std::uint64_t, std::string> granite_host_kv_table_bytes(const GraniteHostKvTable& table) {
    std::uint64_t slots = 0, payload = 0, total = 0;
    if (__builtin_mul_overflow(std::uint64_t(table.capacity()), kGraniteHostKvSlotBytes, &slots)) {
        return std::unexpected(std::string("granite host KV table capacity overflowed"));
    }
    for (const auto& layer : table) {
        std::uint64_t bytes = 0;
        if (__builtin_mul_overflow(std::uint64_t(layer.capacity()), std::uint64_t{4}, &bytes)) {
            return std::unexpected(std::string("granite host KV payload capacity overflowed"));
        }
        if (__builtin_add_overflow(payload, bytes, &payload)) return std::unexpected(std::string("granite host KV payload sum overflowed"));
    }
    if (__builtin_add_overflow(slots, payload, &total)) return std::unexpected(std::string("granite host KV capacity sum overflowed"));
    return total;
}

std::expected<std::uint64_t, std::string> granite_host_kv_capacity(const GraniteHostKvCache& cache) {
    auto k = granite_host_kv_table_bytes(cache.k);
    if (!k) return k;
    auto v = granite_host_kv_table_bytes(cache.v);
    if (!v) return v;
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(*k, *v, &sum)) return std::unexpected(std::string("granite host K/V capacity sum overflowed"));
    return sum;
}

}  // namespace vestral::models::granite_speech
