#pragma once
// Tensor payloads on their way into a static arena: host-owned f32 values or a view into a
// runtime source's mapping; and the name table of mapped views with their element types.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ggml_runtime/checked_ops/common.h"
#include "packs/runtime_source.h"

namespace vestral::ggml_runtime {

// Bytes [offset, offset + size) of a mapping; a range outside the mapping is an invariant failure.
struct MappedTensorView {
    std::shared_ptr<const MappedRegion> mapping;
    uint64_t offset = 0;
    uint64_t size = 0;
    std::span<const unsigned char> bytes() const;
};

using TensorPayload = std::variant<std::vector<float>, MappedTensorView>;

// Gives the arena its storage if it has none, then writes the whole payload into the tensor.
Checked upload_tensor_payload_to_arena(StaticTensorArena& arena, ggml_tensor* tensor, const TensorPayload& payload,
                                       const char* label);

enum class TensorViewElement : uint8_t { F32, F16, Ggml };
struct TensorViewEntry {
    MappedTensorView view;
    TensorViewElement element = TensorViewElement::F32;
    int32_t ggml_type = 0;  // the file's type id, for Ggml
};
using TensorViewTable = std::map<std::string, TensorViewEntry, std::less<>>;

struct TensorViewLookup {
    const unsigned char* data;
    uint64_t size;
    int32_t ggml_type;  // f32 0, f16 1, else the file's id
};
std::optional<TensorViewLookup> lookup_tensor_view(const TensorViewTable& table, std::string_view name);

}  // namespace vestral::ggml_runtime
