/*
 * Builds a host key-value cache in one of two ways. The deferred way only makes the layer table
 * and returns it without a reservation. The other way works out the byte size from the geometry,
 * turns it into a quote, and hands that quote to the admission call along with a callback that
 * allocates the cache and measures what it really holds. Reservation and cache come back in one
 * owner. The byte counts are computed with overflow checks, and a failure comes back as text.
 */
#include "models/qwen_decoder/host_kv_admission.h"

#include <fmt/format.h>

#include <variant>

#include "common/expected_chain.h"
#include "common/first_failure.h"
#include "host_memory/host_state_quote.h"

namespace vestral::models::qwen_decoder {

namespace {

std::string admission_text(const ggml_runtime::StageFailure& failure) { return fmt::format("{}: {}", failure.stage, failure.detail); }

// What the built cache holds: its table and every plane's capacity.
std::expected<std::uint64_t, std::string> measured_kv_bytes(const QwenHostKvCache& cache) {
    FirstFailure<std::string> run;
    std::uint64_t total = 0;
    refuse_text_if(run, __builtin_mul_overflow(std::uint64_t{cache.capacity()}, std::uint64_t{sizeof(QwenHostKvLayer)}, &total),
                   "qwen-shaped host KV actual layer table bytes overflowed");
    // Capacity is counted instead of size because a vector may hold more memory than its elements
    // use. Floats take 4 bytes each, so a capacity of 1024 gives 4096, while q8 planes are already
    // counted in bytes.
    auto plane_bytes = [](const QwenHostKvStorage& s) -> std::uint64_t {
        if (const auto* f = std::get_if<std::vector<float>>(&s)) return std::uint64_t{f->capacity()} * 4;
        return std::get<std::vector<std::uint8_t>>(s).capacity();
    };
    for (const QwenHostKvLayer& layer : cache) {
        // After an overflow `total` holds a wrapped value, so adding further layers to it would
        // mean nothing.
        if (!run) break;
        std::uint64_t both = 0;
        refuse_text_if(run, __builtin_add_overflow(plane_bytes(layer.keys), plane_bytes(layer.values), &both),
                       "qwen-shaped host KV K/V capacity sum overflowed");
        refuse_text_if(run, __builtin_add_overflow(total, both, &total), "qwen-shaped host KV actual capacity bytes overflowed");
    }
    return std::move(run).result(total);
}

}  // namespace

std::expected<std::uint64_t, std::string> quote_qwen_host_kv_cache_bytes(std::uint64_t n_layers, std::uint64_t max_positions,
                                                                        std::uint64_t n_kv_heads, std::uint64_t head_dim,
                                                                        KvElementType element_type) {
    FirstFailure<std::string> run;
    const std::uint64_t row = run.take(ggml_runtime::quantized_row_bytes(element_type, head_dim));
    std::uint64_t payload = 0, table = 0, total = 0;
    // The chain stops at the first overflow, so a wrapped product is not multiplied further. With
    // 2 layers, 8 positions, 2 heads and 16-byte rows, the payload grows 4, 32, 64, 1024 bytes.
    refuse_text_if(run,
                   __builtin_mul_overflow(std::uint64_t{2}, n_layers, &payload) || __builtin_mul_overflow(payload, max_positions, &payload) ||
                       __builtin_mul_overflow(payload, n_kv_heads, &payload) || __builtin_mul_overflow(payload, row, &payload),
                   "qwen-shaped host KV quoted payload bytes overflowed");
    refuse_text_if(run, __builtin_mul_overflow(n_layers, std::uint64_t{sizeof(QwenHostKvLayer)}, &table),
                   "qwen-shaped host KV layer table bytes overflowed");
    refuse_text_if(run, __builtin_add_overflow(payload, table, &total), "qwen-shaped host KV quoted total bytes overflowed");
    return std::move(run).result(total);
}

std::expected<QwenHostKvCacheOwner, std::string> allocate_qwen_host_kv_cache(std::string_view resource_id, std::uint64_t n_layers,
                                                                            std::uint64_t max_positions, std::uint64_t n_kv_heads,
                                                                            std::uint64_t head_dim, KvElementType element_type,
                                                                            bool deferred) {
    // These planes are still empty and uncounted. Their first write has to come outside a native
    // execution scope, since append_qwen_host_kv_rows refuses to allocate inside one.
    if (deferred) {
        return transform_value(build_qwen_host_kv_cache(n_layers, max_positions, n_kv_heads, head_dim, element_type, true),
                               [](QwenHostKvCache cache) { return QwenHostKvCacheOwner{std::nullopt, std::move(cache)}; });
    }
    FirstFailure<std::string> run;
    const std::uint64_t bytes = run.take([&] { return quote_qwen_host_kv_cache_bytes(n_layers, max_positions, n_kv_heads, head_dim, element_type); });
    auto quote = run.value([&] { return host_memory::new_host_state_quote(std::string(resource_id), bytes, bytes); }, admission_text);
    auto build = [&]() -> std::expected<host_memory::MeasuredHostState<QwenHostKvCache>, std::string> {
        FirstFailure<std::string> built;
        // The planes must be allocated here, not deferred: measuring empty planes would report
        // little more than the layer table.
        auto cache = built.take([&] { return build_qwen_host_kv_cache(n_layers, max_positions, n_kv_heads, head_dim, element_type, false); });
        const std::uint64_t measured = built.take([&] { return measured_kv_bytes(cache); });
        return std::move(built).result([&] { return host_memory::MeasuredHostState<QwenHostKvCache>{std::move(cache), measured, measured}; });
    };
    auto admitted = run.value([&] {
        // `quote` holds a value only if the steps before it succeeded, so its dereference stays
        // inside the lambda.
        return host_memory::admit_measured_host_state(*quote, build, [](ggml_runtime::StageFailure failure) { return admission_text(failure); },
                                                      host_memory::HostAdmissionClock::system());
    });
    return std::move(run).result([&] { return QwenHostKvCacheOwner{std::move(admitted->admission), std::move(admitted->state)}; });
}

}  // namespace vestral::models::qwen_decoder
