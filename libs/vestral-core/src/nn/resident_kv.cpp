/*
 * Creates the per-layer key and value tensors that decoder graphs read and write across computes,
 * in static arenas made through a runner. The self-attention builder checks its arguments, creates
 * the tensors, gives them storage and then fills them with zeros. The cross store instead builds
 * its tensors in locals and takes them over once they have storage. The layers hold plain tensor
 * pointers, so the arena must live as long as they are used.
 */
#include "nn/resident_kv.h"

#include <fmt/format.h>

#include <limits>
#include <tuple>

#include "common/checked_math.h"
#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/input_upload.h"

namespace vestral::nn {

using namespace ggml_runtime;

namespace {

// Q8_0 is the fall-through case, so a new element type needs its own branch here or it would be
// created as Q8_0.
ggml_type ggml_type_of(KvElementType t) {
    return t == KvElementType::F32 ? GGML_TYPE_F32 : t == KvElementType::F16 ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
}

// The size clamps at the top instead of wrapping, so a huge tensor count cannot turn into a
// request for a small context.
uint64_t saturating_context_bytes(uint64_t tensors) {
    return saturating_add(ggml_graph_overhead_custom(tensors, false), saturating_mul(tensors, ggml_tensor_overhead()));
}

}  // namespace

std::expected<ResidentKvCache, LabelledGraphError> build_resident_kv_cache(GgmlGraphRunner& runner, uint64_t n_layers,
                                                                           uint64_t head_dim, uint64_t max_positions,
                                                                           uint64_t kv_heads, uint64_t n_seq,
                                                                           std::string_view name_prefix,
                                                                           KvElementType host_type,
                                                                           KvElementType resident_type,
                                                                           const ResidentKvLabels& labels) {
    auto failed = [](const char* label, GgmlCpuGraphError e) { return std::unexpected(LabelledGraphError{label, std::move(e)}); };
    auto refused = [&](const char* reason) { return failed(labels.arena, graph_error::unsupported(reason)); };
    if (n_seq == 0) return refused("resident KV n_seq must be positive");
    // Both types must fit head_dim, although only the resident one decides the tensors made here.
    // Q8_0 packs 32 values into a block, so a head_dim of 64 fills two blocks while 48 would leave
    // one half full.
    if (!check_quant_block_multiple(host_type, head_dim) || !check_quant_block_multiple(resident_type, head_dim)) {
        return refused("resident KV element type is incompatible with head_dim");
    }
    if (resident_type == KvElementType::Q8_0 && runner.backend_kind == GraphBackendClass::Gpu) {
        return refused("resident KV element type is unsupported on this backend");
    }
    // This bound keeps the doubling below from wrapping: twice the int64 maximum still fits in a
    // uint64.
    if (n_layers > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return refused("resident KV tensor metadata count overflow");
    }
    // Each layer needs a key and a value, so 12 layers give 24 tensors; with no layers the context
    // is still sized for one.
    const uint64_t tensors = n_layers == 0 ? 1 : 2 * n_layers;
    auto arena = create_static_tensor_arena_context(runner, saturating_context_bytes(tensors));
    if (!arena) return failed(labels.arena, std::move(arena.error()));
    // The cache owns the arena from here on, so an early return below destroys both together.
    ResidentKvCache cache{std::move(*arena), {}};
    const ggml_type type = ggml_type_of(resident_type);
    for (uint64_t i = 0; i < n_layers; ++i) {
        ResidentKvLayer layer{};
        for (auto [slot, role, named] : {std::tuple{&layer.key, "key", labels.key}, {&layer.value, "value", labels.value}}) {
            auto t = arena_new_tensor_4d(cache.arena, type, head_dim, max_positions, kv_heads, n_seq, named.name);
            if (!t) {
                // A failed tensor allocation is reported again under a name that tells which
                // tensor it was: prefix `self` gives `self_key_3` for the key of layer 3. Other
                // kinds of error pass through unchanged.
                if (t.error().kind != GraphErrorKind::TensorAllocationFailed) return failed(named.label, std::move(t.error()));
                return failed(named.label, graph_error::tensor_allocation_failed(fmt::format("{}_{}_{}", name_prefix, role, i)));
            }
            *slot = *t;
        }
        cache.layers.push_back(layer);
    }
    if (auto ok = allocate_static_arena_tensor(cache.arena); !ok) return failed(labels.storage, std::move(ok.error()));
    // This is the size of one sequence's plane, multiplied by n_seq below. In f16, a head_dim of
    // 64, 100 positions and 8 heads take 102400 bytes, so 2 sequences take 204800 per tensor.
    auto plane_bytes = quantized_tensor_bytes(resident_type, head_dim, max_positions, kv_heads);
    if (!plane_bytes) return refused("resident KV plane byte count overflow");
    uint64_t tensor_bytes;
    if (__builtin_mul_overflow(n_seq, *plane_bytes, &tensor_bytes)) return refused("resident KV tensor byte count overflow");
    // One host buffer serves every upload because all the tensors share a type and shape. Zero
    // bytes read as 0.0 in f32, f16 and q8_0 alike.
    std::vector<uint8_t> zeros(tensor_bytes, 0);
    for (const ResidentKvLayer& layer : cache.layers) {
        for (auto [tensor, fill] : {std::pair{layer.key, labels.key_fill}, {layer.value, labels.value_fill}}) {
            if (auto ok = allocate_static_arena_tensor(cache.arena); !ok) return failed(labels.storage, std::move(ok.error()));
            if (auto ok = upload_arena_tensor_bytes(tensor, zeros.data(), 0, zeros.size(), fill.name, false); !ok) {
                return failed(fill.label, std::move(ok.error()));
            }
        }
    }
    return cache;
}

std::expected<ResidentKvCache, GgmlCpuGraphError> build_resident_kv_cache(GgmlGraphRunner& runner, uint64_t n_layers,
                                                                          uint64_t head_dim, uint64_t max_positions,
                                                                          uint64_t kv_heads, uint64_t n_seq,
                                                                          std::string_view name_prefix,
                                                                          KvElementType host_type,
                                                                          KvElementType resident_type) {
    // Only the inner error is returned, so the labels can stay empty; the names are still given to
    // the tensors and fills.
    constexpr ResidentKvLabels kUnlabelled{"", {"resident_kv", ""}, {"resident_kv", ""}, "", {"resident_kv_key", ""}, {"resident_kv_value", ""}};
    auto cache = build_resident_kv_cache(runner, n_layers, head_dim, max_positions, kv_heads, n_seq, name_prefix, host_type, resident_type, kUnlabelled);
    if (!cache) return std::unexpected(std::move(cache.error().error));
    return std::move(*cache);
}

std::expected<void, std::string> check_quantized_kv_geometry(KvElementType host_type, KvElementType resident_type,
                                                             GraphBackendClass backend_class, uint64_t head_dim,
                                                             bool native_gqa, bool flash_attention) {
    if (auto ok = check_quant_block_multiple(host_type, head_dim); !ok) return ok;
    if (auto ok = check_quant_block_multiple(resident_type, head_dim); !ok) return ok;
    const bool host_q8 = host_type == KvElementType::Q8_0, resident_q8 = resident_type == KvElementType::Q8_0;
    // With q8_0 on neither side the remaining rules do not apply, so the backend and the attention
    // form are not looked at.
    if (!host_q8 && !resident_q8) return {};
    // At least one side is q8_0 by now, so this stops a mix such as an f16 host with a q8_0
    // resident cache.
    if (!host_q8 || !resident_q8) {
        return std::unexpected(
            std::string("phase-1 q8_0 KV requires host and resident element types to both be q8_0"));
    }
    if (backend_class == GraphBackendClass::Gpu) {
        return std::unexpected(fmt::format("phase-1 q8_0 KV is only supported on CPU/Metal (backend={})",
                                           graph_backend_kind_name(backend_class)));
    }
    if (!native_gqa) {
        return std::unexpected(std::string(
            "phase-1 q8_0 KV requires native GQA flash attention (manual GQA expand is unsupported)"));
    }
    if (!flash_attention) {
        return std::unexpected(std::string("phase-1 q8_0 KV requires flash_attn_ext (naive attention path is unsupported)"));
    }
    return {};
}

// Moving the runner into a local of the inner block destroys it at the closing brace, before the
// cache is moved out. Without the block it would live on inside the caller's `scope` object.
ResidentKvCache take_resident_kv_cache(ResidentKvScope&& scope) {
    { GgmlGraphRunner released = std::move(scope.runner); }
    return std::move(scope.cache);
}

// The flag alone makes `OneTokenStep::poisoned` true, so a kept step on this graph is built again
// rather than reused. The failure is also recorded when the graph has a lifecycle.
void poison_graph_session(RunnerGraph& graph) {
    graph.poisoned = true;
    if (graph.lifecycle) graph.lifecycle->record_failure_once(ggml_runtime::GraphFailureCause::Poisoned);
}

std::expected<void, LabelledGraphError> ResidentCrossStore::replace(GgmlGraphRunner& runner, uint64_t n_layers, uint64_t width, uint64_t rows,
                                                                    uint64_t n_seq, const ResidentCrossLabels& labels) {
    // Clearing comes first, so a failure further down does not bring the previous caches back; the
    // caller has to replace them again before using the store.
    clear();
    auto arena = create_static_tensor_arena_context(runner, graph_context_bytes(2 * n_layers));
    if (!arena) return std::unexpected(LabelledGraphError{labels.arena, std::move(arena.error())});
    std::vector<ResidentKvLayer> layers;
    for (uint64_t i = 0; i < n_layers; ++i) {
        ResidentKvLayer layer{};
        for (auto [slot, named] : {std::pair{&layer.key, labels.key}, {&layer.value, labels.value}}) {
            // Heads are not a separate axis here: each row holds the full `width`, with sequences
            // outermost.
            auto t = arena_new_tensor_3d(*arena, GGML_TYPE_F32, width, rows, n_seq, named.name);
            if (!t) return std::unexpected(LabelledGraphError{named.label, std::move(t.error())});
            *slot = *t;
        }
        layers.push_back(layer);
    }
    // Storage is given but nothing is written to it, unlike the zero fill of the self-attention
    // cache, so the caller must fill these tensors before a graph reads them.
    if (auto ok = allocate_static_arena_tensor(*arena); !ok) return std::unexpected(LabelledGraphError{labels.storage, std::move(ok.error())});
    // The members are set only after every step that can return an error, so a half-built set of
    // layers is never stored. The arena moves in together with the layers whose tensors it holds.
    arena_.emplace(std::move(*arena));
    layers_ = std::move(layers);
    rows_ = rows;
    return {};
}

}  // namespace vestral::nn
