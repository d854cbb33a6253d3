#pragma once
// Resident key-value planes: per layer one key and one value tensor [head_dim, max_positions,
// kv_heads, n_seq] in a static tensor arena that outlives the graphs reading and writing them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ggml_runtime/checked_ops/common.h"
#include "ggml_runtime/checked_ops/loaded_weights.h"
#include "ggml_runtime/cpu_graph.h"

namespace vestral::nn {

using ggml_runtime::GgmlCpuGraphError;
using ggml_runtime::KvElementType;
using GraphBackendClass = ggml_runtime::GraphBackendKind;

// One layer's key and value tensors: planes [head_dim, positions, kv_heads, n_seq], or the new rows
// [head_dim, kv_heads, rows] a layer stack writes into them.
struct ResidentKvLayer {
    ggml_tensor* key = nullptr;
    ggml_tensor* value = nullptr;
};

struct ResidentKvCache {
    ggml_runtime::StaticTensorArena arena;
    std::vector<ResidentKvLayer> layers;
};

// A tensor's name (in an allocation failure's text) and the label its creation fails under.
struct NamedTensorLabel {
    const char* name;
    const char* label;
};

// The labels a family's failures name: the arena, each layer's key and value planes, the
// allocation of their storage and the zero fill of each plane (with its upload name).
struct ResidentKvLabels {
    const char* arena;
    NamedTensorLabel key, value;
    const char* storage;
    NamedTensorLabel key_fill, value_fill;
};

// Creates the planes on the runner's backend, zero-filled; a failure names its step.
std::expected<ResidentKvCache, ggml_runtime::LabelledGraphError> build_resident_kv_cache(
    ggml_runtime::GgmlGraphRunner& runner, uint64_t n_layers, uint64_t head_dim, uint64_t max_positions,
    uint64_t kv_heads, uint64_t n_seq, std::string_view name_prefix, KvElementType host_type,
    KvElementType resident_type, const ResidentKvLabels& labels);
// The same without the step.
std::expected<ResidentKvCache, GgmlCpuGraphError> build_resident_kv_cache(
    ggml_runtime::GgmlGraphRunner& runner, uint64_t n_layers, uint64_t head_dim, uint64_t max_positions,
    uint64_t kv_heads, uint64_t n_seq, std::string_view name_prefix, KvElementType host_type,
    KvElementType resident_type);

// The element-type choice of a decoder's host and resident caches.
std::expected<void, std::string> check_quantized_kv_geometry(KvElementType host_type, KvElementType resident_type,
                                                             GraphBackendClass backend_class, uint64_t head_dim,
                                                             bool native_gqa, bool flash_attention);

// A runner together with the planes it filled.
struct ResidentKvScope {
    ggml_runtime::GgmlGraphRunner runner;
    ResidentKvCache cache;
};

// Drops the runner, then hands the planes back.
ResidentKvCache take_resident_kv_cache(ResidentKvScope&& scope);

// Marks the graph unusable after an incomplete compute; the first poisoning is recorded once.
void poison_graph_session(ggml_runtime::RunnerGraph& graph);

// The labels a family's failures name: the arena, each layer's key and value tensors and the
// allocation of their storage.
struct ResidentCrossLabels {
    const char* arena;
    NamedTensorLabel key, value;
    const char* storage;
};

// Per layer a key and a value plane of f32 [width, rows, n_seq] in an arena of its own; the graphs
// that project the encoder rows fill them, so they get storage and no values.
class ResidentCrossStore {
public:
    // Drops the held planes before building the new ones, so two sets are never held at once;
    // graphs over the old planes must be gone. After a failure it holds none.
    std::expected<void, ggml_runtime::LabelledGraphError> replace(ggml_runtime::GgmlGraphRunner& runner, uint64_t n_layers, uint64_t width,
                                                                  uint64_t rows, uint64_t n_seq, const ResidentCrossLabels& labels);
    void clear() { layers_.clear(); arena_.reset(); rows_ = 0; }

    bool empty() const { return layers_.empty(); }
    size_t size() const { return layers_.size(); }
    const ResidentKvLayer& operator[](size_t layer) const { return layers_[layer]; }
    uint64_t rows() const { return rows_; }  // 0 while it holds none

private:
    std::optional<ggml_runtime::StaticTensorArena> arena_;
    std::vector<ResidentKvLayer> layers_;
    uint64_t rows_ = 0;
};

}  // namespace vestral::nn
