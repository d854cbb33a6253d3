#pragma once
// Arena tensors shaped and typed like pack weights: from a tensor's payload layout, from a named
// f32 record, and a transducer device head's matrices.
#include <optional>
#include <string>

#include "ggml_runtime/checked_ops/common.h"
#include "packs/gguf_tensor_data.h"

namespace vestral::ggml_runtime {

// The ggml type a payload of this layout keeps on the backend: f32, f16 or its quantised type.
ggml_type weight_payload_type(const GgufTensorLayout& layout);

ArenaTensor new_tensor_from_weight_payload(StaticTensorArena& arena, const GgufTensorLayout& layout);

// The unsupported-rank refusal of a named record (no graph kind), or the arena constructor's error
// kept with its display text (the record's name may not outlive the error).
struct ArenaShapeError {
    std::optional<GraphErrorKind> graph_kind;
    std::string message;
    const std::string& to_string() const { return message; }
};
// An f32 arena tensor for a named record: rank 0 or 1 as one row of its element count, ranks 2 and
// 3 in its own dims.
std::expected<ggml_tensor*, ArenaShapeError> arena_new_tensor_from_shape(StaticTensorArena& arena,
                                                                         const NamedTensorValues& record);

// A 2-D tensor for a transducer device head; the error is its display text.
std::expected<ggml_tensor*, std::string> xasr_new_weight_tensor_checked(StaticTensorArena& arena,
                                                                        const GgufTensorLayout& layout,
                                                                        const char* name);

}  // namespace vestral::ggml_runtime
