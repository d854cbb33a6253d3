/*
 * Builds the zeroed host K and V tables and measures the bytes they retain. Allocation first
 * multiplies out the row and layer lengths with overflow checks, then fills the K table and after
 * it the V table, and hands both over as one cache. Measurement walks finished tables and counts
 * capacity rather than size, so spare room would show up in the sum. Errors travel as strings
 * through a first-failure chain.
 */
#include "models/granite_speech/decoder/host_kv_cache.h"

#include <exception>

#include "common/first_failure.h"

namespace vestral::models::granite_speech {

namespace {

// Reserves `count` elements, a failure described after `what`.
template <class Vector>
std::expected<void, std::string> reserve_exactly(Vector& v, std::uint64_t count, const char* what) {
    // `reserve` throws `std::length_error` for an impossible count and `std::bad_alloc` when
    // memory runs out; both derive from `std::exception`, so either becomes an error string.
    try {
        v.reserve(count);
    } catch (const std::exception& e) {
        return std::unexpected(what + std::string(e.what()));
    }
    return {};
}

}  // namespace

std::expected<GraniteHostKvTable, std::string> allocate_granite_host_kv_table(std::uint64_t layers, std::uint64_t layer_len) {
    GraniteHostKvTable table;
    FirstFailure<std::string> run;
    run.then([&] { return reserve_exactly(table, layers, "granite host KV layer table allocation failed: "); });
    for (std::uint64_t l = 0; run && l < layers; ++l) {
        std::vector<float> layer;
        if (run.take([&] { return reserve_exactly(layer, layer_len, "granite host KV layer allocation failed: "); })) {
            // The resize stays within the reserved capacity, so it cannot reallocate and grow the
            // layer. The table was reserved for all layers too, and the move passes the buffer on
            // without copying it.
            layer.resize(layer_len, 0.0f);
            table.push_back(std::move(layer));
        }
    }
    return std::move(run).result(std::move(table));
}

std::expected<std::uint64_t, std::string> granite_host_kv_table_bytes(const GraniteHostKvTable& table) {
    std::uint64_t slots = 0, payload = 0, total = 0;
    FirstFailure<std::string> sum;
    sum.require(!__builtin_mul_overflow(std::uint64_t(table.capacity()), kGraniteHostKvSlotBytes, &slots), "granite host KV table capacity overflowed");
    for (auto layer = table.begin(); sum && layer != table.end(); ++layer) {
        std::uint64_t bytes = 0;
        sum.refuse_if(__builtin_mul_overflow(std::uint64_t(layer->capacity()), std::uint64_t{4}, &bytes),
                      [] { return std::string("granite host KV payload capacity overflowed"); });
        // Testing `sum` first keeps a wrapped `bytes` from a failed multiplication out of the
        // running payload.
        sum.refuse_if(sum && __builtin_add_overflow(payload, bytes, &payload), [] { return std::string("granite host KV payload sum overflowed"); });
    }
    sum.require(!__builtin_add_overflow(slots, payload, &total), "granite host KV capacity sum overflowed");
    return std::move(sum).result(total);
}

std::expected<GraniteHostKvCache, std::string> allocate_granite_host_kv_layers(std::uint64_t layers, std::uint64_t span, std::uint64_t kv_heads,
                                                                               std::uint64_t head_dim) {
    std::uint64_t row = 0, layer_len = 0;
    FirstFailure<std::string> run;
    run.require(!__builtin_mul_overflow(kv_heads, head_dim, &row), "granite host KV row width overflowed");
    // With span 10, 4 heads and head_dim 64, a row is 256 floats and a layer 2560. Both products
    // are formed before either table is requested.
    run.require(!__builtin_mul_overflow(span, row, &layer_len), "granite host KV layer length overflowed");
    GraniteHostKvTable k = run.then([&] { return allocate_granite_host_kv_table(layers, layer_len); });
    GraniteHostKvTable v = run.then([&] { return allocate_granite_host_kv_table(layers, layer_len); });
    return std::move(run).result([&] { return GraniteHostKvCache{std::move(k), std::move(v)}; });
}

std::expected<std::uint64_t, std::string> granite_host_kv_capacity(const GraniteHostKvCache& cache) {
    FirstFailure<std::string> sum;
    const std::uint64_t k = sum.then([&] { return granite_host_kv_table_bytes(cache.k); });
    const std::uint64_t v = sum.then([&] { return granite_host_kv_table_bytes(cache.v); });
    std::uint64_t total = 0;
    sum.require(!__builtin_add_overflow(k, v, &total), "granite host K/V capacity sum overflowed");
    return std::move(sum).result(total);
}

}  // namespace vestral::models::granite_speech
