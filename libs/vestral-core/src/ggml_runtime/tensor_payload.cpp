/*
 * Moves tensor bytes from host memory or a mapping into a static arena, and answers name lookups
 * with a pointer, a size and a type id. Mapped bytes are reached through the view's own range
 * check in both cases. A lookup copies nothing, so its pointer is good only while the mapping
 * lives.
 */
#include "ggml_runtime/tensor_payload.h"

#include "common/assert.h"
#include "ggml_runtime/input_upload.h"

namespace vestral::ggml_runtime {

std::span<const unsigned char> MappedTensorView::bytes() const {
    const auto all = mapping->bytes();
    // Subtracting after the first test avoids a sum that could wrap: with 100 mapped bytes, offset
    // 90 and size 20, 20 <= 10 fails.
    VESTRAL_ASSERT(offset <= all.size() && size <= all.size() - offset, "tensor view lies inside its mapping");
    return all.subspan(static_cast<size_t>(offset), static_cast<size_t>(size));
}

Checked upload_tensor_payload_to_arena(StaticTensorArena& arena, ggml_tensor* tensor, const TensorPayload& payload,
                                       const char* label) {
    if (auto c = require_operands({tensor}); !c) return c;
    if (auto a = allocate_static_arena_tensor(arena); !a) return a;
    if (const auto* values = std::get_if<std::vector<float>>(&payload)) {
        uint64_t length = 0;
        if (__builtin_mul_overflow(uint64_t{4}, uint64_t{values->size()}, &length)) return refuse("tensor byte width overflow");
        return upload_arena_tensor_bytes(tensor, values->data(), 0, length, label, false);
    }
    const auto bytes = std::get<MappedTensorView>(payload).bytes();
    return upload_arena_tensor_bytes(tensor, bytes.data(), 0, bytes.size(), label, false);
}

std::optional<TensorViewLookup> lookup_tensor_view(const TensorViewTable& table, std::string_view name) {
    const auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    const TensorViewEntry& entry = it->second;
    const auto bytes = entry.view.bytes();
    // The stored id counts only for Ggml; F32 and F16 entries replace it below.
    int32_t type = entry.ggml_type;
    if (entry.element == TensorViewElement::F32) type = GGML_TYPE_F32;
    if (entry.element == TensorViewElement::F16) type = GGML_TYPE_F16;
    return TensorViewLookup{bytes.data(), bytes.size(), type};
}

}  // namespace vestral::ggml_runtime
