#include "models/qwen_decoder/host_kv_admission.h"

#include <fmt/format.h>

#include <variant>

#include "host_memory/host_state_quote.h"

namespace vestral::models::qwen_decoder {

namespace {

std::string admission_text(const ggml_runtime::StageFailure& failure) { return fmt::format("{}: {}", failure.stage, failure.detail); }

// What the built cache holds: its table and every plane's capacity.
std::expected<std::uint64_t, std::string> measured_kv_bytes(const QwenHostKvCache& cache) {
    std::uint64_t total;
    if (__builtin_mul_overflow(std::uint64_t{cache.capacity()}, std::uint64_t{sizeof(QwenHostKvLayer)}, &total)) {
        return std::unexpected(std::string("qwen-shaped host KV actual layer table bytes overflowed"));
    }
    auto plane_bytes = [](const QwenHostKvStorage& s) -> std::uint64_t {
        if (const auto* f = std::get_if<std::vector<float>>(&s)) return std::uint64_t{f->capacity()} * 4;
        return std::get<std::vector<std::uint8_t>>(s).capacity();
    };
    for (const QwenHostKvLayer& layer : cache) {
        std::uint64_t both;
        if (__builtin_add_overflow(plane_bytes(layer.keys), plane_bytes(layer.values), &both)) {
            return std::unexpected(std::string("qwen-shaped host KV K/V capacity sum overflowed"));
        }
        if (__builtin_add_overflow(total, both, &total)) return std::unexpected(std::string("qwen-shaped host KV actual capacity bytes overflowed"));
    }
    return total;
}

}  // namespace

std::expected<std::uint64_t, std::string> quote_qwen_host_kv_cache_bytes(std::uint64_t n_layers, std::uint64_t max_positions,
                                                                        std::uint64_t n_kv_heads, std::uint64_t head_dim,
                                                                        KvElementType element_type) {
    auto row = ggml_runtime::quantized_row_bytes(element_type, head_dim);
    if (!row) return std::unexpected(std::move(row.error()));
    std::uint64_t payload, table, total;
    if (__builtin_mul_overflow(std::uint64_t{2}, n_layers, &payload) || __builtin_mul_overflow(payload, max_positions, &payload) ||
        __builtin_mul_overflow(payload, n_kv_heads, &payload) || __builtin_mul_overflow(payload, *row, &payload)) {
        return std::unexpected(std::string("qwen-shaped host KV quoted payload bytes overflowed"));
    }
    if (__builtin_mul_overflow(n_layers, std::uint64_t{sizeof(QwenHostKvLayer)}, &table)) {
        return std::unexpected(std::string("qwen-shaped host KV layer table bytes overflowed"));
    }
    if (__builtin_add_overflow(payload, table, &total)) return std::unexpected(std::string("qwen-shaped host KV quoted total bytes overflowed"));
    return total;
}

std::expected<QwenHostKvCacheOwner, std::string> allocate_qwen_host_kv_cache(std::string_view resource_id, std::uint64_t n_layers,
                                                                            std::uint64_t max_positions, std::uint64_t n_kv_heads,
                                                                            std::uint64_t head_dim, KvElementType element_type,
                                                                            bool deferred) {
    if (deferred) {
        auto cache = build_qwen_host_kv_cache(n_layers, max_positions, n_kv_heads, head_dim, element_type, true);
        if (!cache) return std::unexpected(std::move(cache.error()));
        return QwenHostKvCacheOwner{std::nullopt, std::move(*cache)};
    }
    auto bytes = quote_qwen_host_kv_cache_bytes(n_layers, max_positions, n_kv_heads, head_dim, element_type);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto quote = host_memory::new_host_state_quote(std::string(resource_id), *bytes, *bytes);
    if (!quote) return std::unexpected(admission_text(quote.error()));
    auto admitted = host_memory::admit_measured_host_state(
        *quote,
        [&]() -> std::expected<host_memory::MeasuredHostState<QwenHostKvCache>, std::string> {
            auto cache = build_qwen_host_kv_cache(n_layers, max_positions, n_kv_heads, head_dim, element_type, false);
            if (!cache) return std::unexpected(std::move(cache.error()));
            auto measured = measured_kv_bytes(*cache);
            if (!measured) return std::unexpected(std::move(measured.error()));
            return host_memory::MeasuredHostState<QwenHostKvCache>{std::move(*cache), *measured, *measured};
        },
        [](ggml_runtime::StageFailure failure) { return admission_text(failure); }, host_memory::HostAdmissionClock::system());
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    return QwenHostKvCacheOwner{std::move(admitted->admission), std::move(admitted->state)};
}

}  // namespace vestral::models::qwen_decoder
