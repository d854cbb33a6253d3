#include "registry/kv_state.h"

#include <fmt/format.h>

#include "arch/debug_form.h"
#include "common/unicode_trim.h"

namespace vestral::registry {

std::string kv_geometry_debug(const KvGeometry& g) {
    return arch::debug_struct("KvGeometry", {{"n_layers", std::to_string(g.n_layers)},
                                             {"kv_heads", std::to_string(g.kv_heads)},
                                             {"head_dim", std::to_string(g.head_dim)}});
}

std::expected<StateBytes, std::string> check_kv_geometry(const KvGeometry& geometry, KvElementType host,
                                                         KvElementType resident) {
    if (geometry.n_layers == 0 || geometry.kv_heads == 0) {
        return std::unexpected(fmt::format("kv geometry must have positive n_layers and kv_heads (got {})", kv_geometry_debug(geometry)));
    }
    uint64_t rows = 0;
    if (__builtin_mul_overflow(geometry.n_layers, uint64_t{2}, &rows) || __builtin_mul_overflow(rows, geometry.kv_heads, &rows)) {
        return std::unexpected(fmt::format("kv geometry row count overflowed: {}", kv_geometry_debug(geometry)));
    }
    auto host_row = ggml_runtime::quantized_row_bytes(host, geometry.head_dim);
    if (!host_row) return std::unexpected(std::move(host_row.error()));
    auto resident_row = ggml_runtime::quantized_row_bytes(resident, geometry.head_dim);
    if (!resident_row) return std::unexpected(std::move(resident_row.error()));
    StateBytes bytes;
    if (__builtin_mul_overflow(rows, *host_row, &bytes.host)) return std::unexpected(std::string("kv host byte count overflowed"));
    if (__builtin_mul_overflow(rows, *resident_row, &bytes.resident)) {
        return std::unexpected(std::string("kv resident byte count overflowed"));
    }
    return bytes;
}

std::expected<DecoderStateAllocation, DecoderStateError> kv_state_bytes(const KvStateRequest& r) {
    using E = DecoderStateError;
    auto fail = [](auto kind) { return std::unexpected(E{std::move(kind)}); };
    if (r.sequences == 0) return fail(E::ZeroSequenceCount{r.state_id});
    auto per_position = check_kv_geometry(r.geometry, r.host, r.resident);
    if (!per_position) return fail(E::InvalidStateLayout{r.state_id, std::move(per_position.error())});
    uint64_t demand = 0;
    if (__builtin_mul_overflow(r.positions, r.sequences, &demand)) return fail(E::ArithmeticOverflow{"KV positions times sequences"});
    StateBytes bytes;
    if (__builtin_mul_overflow(demand, per_position->host, &bytes.host)) return fail(E::ArithmeticOverflow{"host KV byte count"});
    if (__builtin_mul_overflow(demand, per_position->resident, &bytes.resident)) {
        return fail(E::ArithmeticOverflow{"resident KV byte count"});
    }
    if (trim_unicode_whitespace(r.state_id).empty()) return fail(E::EmptyStateId{});
    if (r.hard_cap == 0) return fail(E::ZeroPositionCap{r.state_id});
    if (r.positions == 0) return fail(E::ZeroPositions{r.state_id});
    if (r.positions > r.hard_cap) return fail(E::PositionCapExceeded{r.state_id, r.positions, r.hard_cap});
    return DecoderStateAllocation{r.state_id, r.positions, r.hard_cap, bytes, std::nullopt, r.kind};
}

}  // namespace vestral::registry
