/*
 * Creates arena tensors whose shape and element type follow a stored weight or a named record. Two
 * of the constructors take a GGUF layout and share one mapping from storage kind to ggml type; the
 * third takes a named record and makes f32 tensors. They differ in the ranks they accept and in
 * the form of their errors.
 */
#include "ggml_runtime/checked_ops/weight_creation.h"

#include <fmt/format.h>

#include <array>

#include "ggml_runtime/checked_ops/creation.h"

namespace vestral::ggml_runtime {

ggml_type weight_payload_type(const GgufTensorLayout& layout) {
    switch (layout.kind) {
        case GgufStorageKind::F32: return GGML_TYPE_F32;
        case GgufStorageKind::F16: return GGML_TYPE_F16;
        // Leaves the switch for the cast below, the one path that reads layout.ggml_type.
        case GgufStorageKind::Quantized: break;
    }
    return static_cast<ggml_type>(layout.ggml_type);
}

ArenaTensor new_tensor_from_weight_payload(StaticTensorArena& arena, const GgufTensorLayout& layout) {
    if (auto c = arena_entry_check(arena, "ggml_new_tensor_from_weight_payload"); !c) return std::unexpected(c.error());
    const size_t rank = layout.dims.size();
    if (rank < 1 || rank > 3) return std::unexpected(graph_error::unsupported_weight_rank(layout.entry->name, rank));
    if (auto c = check_caller_dims(layout.dims); !c) return std::unexpected(c.error());
    // The rank check above keeps the loop inside these three slots. Dims {512, 80} give ne {512,
    // 80, 1} with rank 2, and ggml reads just the first two.
    std::array<int64_t, 3> ne{1, 1, 1};
    for (size_t i = 0; i < rank; ++i) ne[i] = static_cast<int64_t>(layout.dims[i]);
    ggml_tensor* t = ggml_new_tensor(arena.context(), weight_payload_type(layout), static_cast<int>(rank), ne.data());
    if (t == nullptr) return std::unexpected(graph_error::tensor_allocation_failed("weight_payload"));
    return t;
}

std::expected<ggml_tensor*, ArenaShapeError> arena_new_tensor_from_shape(StaticTensorArena& arena,
                                                                         const NamedTensorValues& record) {
    // There are three outcomes: an error, a tensor, or a value holding no tensor, which is
    // reported below as an unsupported rank without a graph kind.
    auto outcome = arena_new_tensor_nd_f32(arena, record.dims, record.values.size(), record.name.c_str(), false);
    if (!outcome) return std::unexpected(ArenaShapeError{outcome.error().kind, outcome.error().to_string()});
    if (auto* t = std::get_if<ggml_tensor*>(&*outcome)) return *t;
    return std::unexpected(
        ArenaShapeError{std::nullopt, fmt::format("tensor '{}' has unsupported rank {}", record.name, format_dims(record.dims))});
}

std::expected<ggml_tensor*, std::string> xasr_new_weight_tensor_checked(StaticTensorArena& arena,
                                                                        const GgufTensorLayout& layout,
                                                                        const char* name) {
    // Must come before dims[0] and dims[1] are read, since a shorter list would be indexed past
    // its end.
    if (layout.dims.size() != 2) {
        return std::unexpected(fmt::format("xasr device head tensor '{}' must be rank 2", layout.entry->name));
    }
    auto t = arena_new_weight_tensor_2d(arena, layout.dims[0], layout.dims[1], weight_payload_type(layout), name);
    if (!t) return std::unexpected(t.error().to_string());
    return *t;
}

}  // namespace vestral::ggml_runtime
