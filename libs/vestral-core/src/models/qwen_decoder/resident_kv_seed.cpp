#include "models/qwen_decoder/resident_kv_seed.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "common/half_float.h"
#include "ggml_runtime/input_upload.h"

namespace vestral::models::qwen_decoder {

using namespace ggml_runtime;

namespace {

std::unexpected<GgmlCpuGraphError> seed_refused(std::string reason) { return std::unexpected(graph_error::unsupported(std::move(reason))); }

// Consecutive sequence slots from `first_slot`, each filled from its host cache's first rows.
struct SeedTarget {
    std::span<const nn::ResidentKvLayer> planes;
    std::uint64_t span = 0;
    std::uint64_t first_slot = 0;
    bool one_slot = false;  // a row of an installed graph: its own texts and a partial upload
};

// Per layer and plane one buffer over the target slots, each slot's first written rows (f32 host
// rows as the planes' f16 bits, q8_0 bytes as they are) and zero after them, uploaded once.
std::expected<void, GgmlCpuGraphError> seed_slots(const QwenDecoderRuntime& rt, const SeedTarget& target,
                                                  std::span<const QwenHostKvCache* const> caches, std::span<const std::uint64_t> prefixes) {
    const std::uint64_t n = caches.size();
    const std::uint64_t hd = rt.geometry.head_dim, heads = rt.geometry.n_kv_heads;
    const std::string_view slot = target.one_slot ? " slot" : "";
    const auto text = [&](std::string_view q8, std::string_view what) { return fmt::format("batched resident KV{}{} seed {}", q8, slot, what); };
    for (const QwenHostKvCache* cache : caches) {
        if (cache == nullptr || cache->size() != rt.geometry.n_layers) return seed_refused(text("", "layer count mismatch"));
    }
    const KvElementType host = caches[0]->empty() ? KvElementType::F32 : (*caches[0])[0].element_type;
    for (const QwenHostKvCache* cache : caches) {
        for (const QwenHostKvLayer& layer : *cache) {
            if (layer.element_type != host) return seed_refused(text("", "host element type mismatch"));
        }
    }
    const bool q8 = host == KvElementType::Q8_0 && rt.resident_kv_element_type == KvElementType::Q8_0;
    if (!q8 && !(host == KvElementType::F32 && rt.resident_kv_element_type == KvElementType::F16)) {
        return seed_refused(text("", "host/resident element type pair unsupported"));
    }
    const std::string_view kind = q8 ? " q8" : "";
    // One head row in the host's bytes and in the plane's, one slot of a plane, all target slots.
    auto host_row = quantized_row_bytes(host, hd);
    auto plane_row = quantized_row_bytes(rt.resident_kv_element_type, hd);
    std::uint64_t slot_bytes = 0, total_bytes = 0, offset = 0;
    if (!host_row || !plane_row || __builtin_mul_overflow(*plane_row, target.span, &slot_bytes) ||
        __builtin_mul_overflow(slot_bytes, heads, &slot_bytes) || __builtin_mul_overflow(slot_bytes, n, &total_bytes) ||
        __builtin_mul_overflow(slot_bytes, target.first_slot, &offset)) {
        return seed_refused(text(kind, "plane byte size overflow"));
    }
    const char* names[2] = {target.one_slot ? "qwen_llm_resident_kv_slot_seed_key" : "qwen_llm_resident_kv_seed_key",
                            target.one_slot ? "qwen_llm_resident_kv_slot_seed_value" : "qwen_llm_resident_kv_seed_value"};
    for (std::uint64_t l = 0; l < rt.geometry.n_layers; ++l) {
        std::vector<std::uint8_t> planes[2] = {std::vector<std::uint8_t>(total_bytes, 0), std::vector<std::uint8_t>(total_bytes, 0)};
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t w = prefixes[i];
            auto view = qwen_host_kv_layer_storage((*caches[i])[l]);
            if (!view) return seed_refused(text(kind, "host cache storage invalid"));
            if (w > view->max_positions || view->max_positions > target.span || view->n_kv_heads != heads || view->head_dim != hd) {
                return seed_refused(text(kind, "host cache shape mismatch"));
            }
            if (view->written_positions < w) return seed_refused(text(kind, "written prefix mismatch"));
            const std::uint64_t key_bytes = q8 ? view->q8_keys.size() : view->f32_keys.size() * 4;
            const std::uint64_t value_bytes = q8 ? view->q8_values.size() : view->f32_values.size() * 4;
            if (key_bytes == 0) return seed_refused(text(kind, q8 ? "missing q8 keys" : "missing f32 keys"));
            if (value_bytes == 0) return seed_refused(text(kind, q8 ? "missing q8 values" : "missing f32 values"));
            const std::uint64_t host_plane = view->max_positions * heads * *host_row;
            if (key_bytes != host_plane || value_bytes != host_plane) return seed_refused(text(kind, "host cache plane length mismatch"));
            const std::uint8_t* sources[2] = {q8 ? view->q8_keys.data() : reinterpret_cast<const std::uint8_t*>(view->f32_keys.data()),
                                              q8 ? view->q8_values.data() : reinterpret_cast<const std::uint8_t*>(view->f32_values.data())};
            for (int p = 0; p < 2; ++p) {
                for (std::uint64_t h = 0; h < heads; ++h) {
                    const std::uint8_t* from = sources[p] + h * view->max_positions * *host_row;
                    std::uint8_t* to = planes[p].data() + i * slot_bytes + h * target.span * *plane_row;
                    if (q8) {
                        std::memcpy(to, from, w * *host_row);
                    } else {
                        floats_to_halves(from, w * hd, to);
                    }
                }
            }
        }
        const ggml_tensor* tensors[2] = {target.planes[l].key, target.planes[l].value};
        for (int p = 0; p < 2; ++p) {
            ggml_tensor* tensor = const_cast<ggml_tensor*>(tensors[p]);
            if (auto ok = upload_arena_tensor_bytes(tensor, planes[p].data(), offset, total_bytes, names[p], target.one_slot); !ok) return ok;
        }
    }
    return {};
}

}  // namespace

std::expected<void, GgmlCpuGraphError> seed_batched_resident_kv(const QwenDecoderRuntime& rt, nn::ResidentKvCache& planes,
                                                                std::uint64_t span, const ResidentKvSeed& seed) {
    if (seed.written_prefixes.empty()) return seed_refused("batched resident KV seed sequence count must be positive");
    if (seed.caches.size() != seed.written_prefixes.size()) return seed_refused("batched resident KV seed sequence count mismatch");
    return seed_slots(rt, {planes.layers, span, 0, false}, seed.caches, seed.written_prefixes);
}

std::expected<void, GgmlCpuGraphError> seed_resident_kv_slot_from_host(QwenDecoderRuntime& rt, std::uint64_t row, std::uint64_t span,
                                                                       const QwenHostKvCache& host, std::uint64_t prefix) {
    if (!rt.reuse_graph) return seed_refused("whole-decoder batched reuse graph is not initialized");
    WholeDecoderReuseGraph& reuse = *rt.reuse_graph;
    if (!reuse_graph_healthy(reuse)) return std::unexpected(graph_error::simple(GraphErrorKind::SessionPoisoned));
    if (reuse.fixed_kv_span != span) return seed_refused("whole-decoder batched reuse max-position mismatch");
    if (row >= reuse.n_seq) return seed_refused("whole-decoder batched reuse slot index out of range");
    const QwenHostKvCache* caches[1] = {&host};
    const std::uint64_t prefixes[1] = {prefix};
    return seed_slots(rt, {reuse.planes.layers, span, row, true}, caches, prefixes);
}

}  // namespace vestral::models::qwen_decoder
