/*
 * Indexes checkpoint shapes by tensor name and records the first lookup or shape mismatch as a
 * refusal, letting a geometry reader run straight through and collect the outcome at the end.
 */
#include "models/firered_aed/import/source_shapes.h"

#include <fmt/format.h>

#include "packs/gguf_tensor_index.h"

namespace vestral::models::firered_aed {

std::uint64_t firered_dim(const FireRedDims& dims, std::size_t i) { return i < dims.size() ? dims[i] : 0; }

FireRedSourceShapes::FireRedSourceShapes(std::span<const pack_import::SafetensorsTensorEntry> tensors, std::string source) : source_(std::move(source)) {
    // If a name occurs twice, the later entry's shape replaces the earlier one.
    for (const auto& t : tensors) index_[t.name] = t.shape;
}

std::uint64_t FireRedSourceShapes::count_layers(std::string_view prefix, std::string_view suffix) const {
    std::uint64_t n = 0;
    while (index_.contains(fmt::format("{}.{}.{}", prefix, n, suffix))) ++n;
    return n;
}

FireRedDims FireRedSourceShapes::shape(std::string_view name) {
    auto it = index_.find(name);
    refuse_if(it == index_.end(), [&] { return fmt::format("{} is missing tensor '{}'", source_, name); });
    // Recording a refusal does not leave the function, so `it` may be the end iterator here;
    // testing `run_` first keeps it from being dereferenced.
    return run_ ? it->second : FireRedDims{};
}

void FireRedSourceShapes::expect_shape(std::string_view name, const FireRedDims& expected, std::string_view label) {
    const FireRedDims dims = shape(name);
    refuse_if(dims != expected,
              [&] { return fmt::format("{} tensor '{}' shape {} != expected {}", label, name, ggml_runtime::format_dims(dims), ggml_runtime::format_dims(expected)); });
}

}  // namespace vestral::models::firered_aed
