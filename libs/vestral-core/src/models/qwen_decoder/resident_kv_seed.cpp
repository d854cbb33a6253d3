#include "models/qwen_decoder/resident_kv_seed.h"

#include <cstring>
#include <vector>

#include "common/half_float.h"
#include "ggml_runtime/input_upload.h"
#include "models/qwen_decoder/layer_plan.h"

namespace vestral::models::qwen_decoder {

using namespace ggml_runtime;

namespace {

std::unexpected<GgmlCpuGraphError> seed_refused(const char* reason) { return std::unexpected(graph_error::unsupported(reason)); }

struct SeedTexts {
    const char* storage;
    const char* shape;
    const char* prefix;
};
constexpr SeedTexts kF32Texts{"batched resident KV seed host cache storage invalid", "batched resident KV seed host cache shape mismatch",
                              "batched resident KV seed written prefix mismatch"};
struct SlotSeedTexts {
    const char* plane;
    const char* offset;
    const char* storage;
    const char* shape;
    const char* prefix;
    const char* missing_keys;
    const char* missing_values;
    const char* host_plane;
};
constexpr SlotSeedTexts kSlotF16Texts{"batched resident KV slot plane size overflow", "batched resident KV slot seed offset overflow",
                                      "batched resident KV slot seed host cache storage invalid", "batched resident KV slot seed host cache shape mismatch",
                                      "batched resident KV slot seed written prefix mismatch", "batched resident KV slot seed missing f32 keys",
                                      "batched resident KV slot seed missing f32 values", "batched resident KV slot seed host cache plane length mismatch"};
constexpr SlotSeedTexts kSlotQ8Texts{"batched resident KV q8 slot plane size overflow", "batched resident KV q8 slot seed offset overflow",
                                     "batched resident KV q8 slot seed host cache storage invalid", "batched resident KV q8 slot seed host cache shape mismatch",
                                     "batched resident KV q8 slot seed written prefix mismatch", "batched resident KV q8 slot seed missing q8 keys",
                                     "batched resident KV q8 slot seed missing q8 values", "batched resident KV q8 slot seed host cache plane length mismatch"};

constexpr SeedTexts kQ8Texts{"batched resident KV q8 seed host cache storage invalid",
                             "batched resident KV q8 seed host cache shape mismatch",
                             "batched resident KV q8 seed written prefix mismatch"};

}  // namespace

std::expected<void, GgmlCpuGraphError> seed_batched_resident_kv(const QwenDecoderRuntime& rt, nn::ResidentKvCache& planes,
                                                                std::uint64_t span, const ResidentKvSeed& seed) {
    const std::uint64_t n = seed.written_prefixes.size();
    const std::uint64_t n_layers = rt.geometry.n_layers, hd = rt.geometry.head_dim, heads = rt.geometry.n_kv_heads;
    if (n == 0) return seed_refused("batched resident KV seed sequence count must be positive");
    if (seed.caches.size() != n) return seed_refused("batched resident KV seed sequence count mismatch");
    for (const QwenHostKvCache* cache : seed.caches) {
        if (cache == nullptr || cache->size() != n_layers) return seed_refused("batched resident KV seed layer count mismatch");
    }
    const KvElementType host = (*seed.caches[0]).empty() ? KvElementType::F32 : (*seed.caches[0])[0].element_type;
    for (const QwenHostKvCache* cache : seed.caches) {
        for (const QwenHostKvLayer& layer : *cache) {
            if (layer.element_type != host) return seed_refused("batched resident KV seed host element type mismatch");
        }
    }
    const bool q8 = host == KvElementType::Q8_0;
    if (!(host == KvElementType::F32 && rt.resident_kv_element_type == KvElementType::F16) &&
        !(q8 && rt.resident_kv_element_type == KvElementType::Q8_0)) {
        return seed_refused("batched resident KV seed host/resident element type pair unsupported");
    }
    auto elements = resident_plane_elements(hd, span, heads);
    if (!elements) return std::unexpected(std::move(elements.error()));
    const std::uint64_t slot_elements = *elements;
    // Bytes of one head row in the host type, and of one slot plane.
    auto row_size = quantized_row_bytes(host, hd);
    if (!row_size) return seed_refused("batched resident KV seed plane byte size overflow");
    std::uint64_t slot_bytes, total_elements, total_bytes;
    if (__builtin_mul_overflow(*row_size, span, &slot_bytes) || __builtin_mul_overflow(slot_bytes, heads, &slot_bytes)) {
        return seed_refused("batched resident KV seed plane byte size overflow");
    }
    if (__builtin_mul_overflow(slot_elements, n, &total_elements)) return seed_refused("batched resident KV seed tensor size overflow");
    if (__builtin_mul_overflow(slot_bytes, n, &total_bytes)) return seed_refused("batched resident KV seed tensor byte size overflow");
    const SeedTexts& texts = q8 ? kQ8Texts : kF32Texts;
    const std::uint64_t row = *row_size;
    for (std::uint64_t l = 0; l < n_layers; ++l) {
        std::vector<std::uint8_t> keys(total_bytes, 0), values(total_bytes, 0);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t w = seed.written_prefixes[i];
            auto view = qwen_host_kv_layer_storage((*seed.caches[i])[l]);
            if (!view) return seed_refused(texts.storage);
            if (w > view->max_positions || view->max_positions > span || view->n_kv_heads != heads || view->head_dim != hd) {
                return seed_refused(texts.shape);
            }
            if (view->written_positions < w) return seed_refused(texts.prefix);
            const std::uint8_t* key_src = q8 ? view->q8_keys.data() : reinterpret_cast<const std::uint8_t*>(view->f32_keys.data());
            const std::uint8_t* value_src = q8 ? view->q8_values.data() : reinterpret_cast<const std::uint8_t*>(view->f32_values.data());
            for (std::uint64_t h = 0; h < heads; ++h) {
                const std::uint64_t from = h * view->max_positions * row, to = i * slot_bytes + h * span * row;
                std::memcpy(keys.data() + to, key_src + from, w * row);
                std::memcpy(values.data() + to, value_src + from, w * row);
            }
        }
        const nn::ResidentKvLayer& target = planes.layers[l];
        const std::pair<ggml_tensor*, std::vector<std::uint8_t>*> uploads[2] = {{target.key, &keys}, {target.value, &values}};
        const char* names[2] = {"qwen_llm_resident_kv_seed_key", "qwen_llm_resident_kv_seed_value"};
        for (int p = 0; p < 2; ++p) {
            std::vector<std::uint8_t>& bytes = *uploads[p].second;
            if (!q8) {
                // The planes hold f16: each f32 value becomes its half bits.
                std::vector<std::uint8_t> half(total_elements * 2);
                floats_to_halves(bytes.data(), total_elements, half.data());
                bytes = std::move(half);
            }
            if (auto ok = upload_arena_tensor_bytes(uploads[p].first, bytes.data(), 0, bytes.size(), names[p], false); !ok) return ok;
        }
    }
    return {};
}

std::expected<void, GgmlCpuGraphError> seed_resident_kv_slot_from_host(QwenDecoderRuntime& rt, std::uint64_t row, std::uint64_t span,
                                                                       const QwenHostKvCache& host, std::uint64_t prefix) {
    if (!rt.reuse_graph) return seed_refused("whole-decoder batched reuse graph is not initialized");
    WholeDecoderReuseGraph& reuse = *rt.reuse_graph;
    if (!reuse_graph_healthy(reuse)) return std::unexpected(graph_error::simple(GraphErrorKind::SessionPoisoned));
    if (reuse.fixed_kv_span != span) return seed_refused("whole-decoder batched reuse max-position mismatch");
    if (row >= reuse.n_seq) return seed_refused("whole-decoder batched reuse slot index out of range");
    if (host.size() != rt.geometry.n_layers) return seed_refused("batched resident KV slot seed layer count mismatch");
    const KvElementType type = host.empty() ? KvElementType::F32 : host[0].element_type;
    for (const QwenHostKvLayer& layer : host) {
        if (layer.element_type != type) return seed_refused("batched resident KV slot seed host element type mismatch");
    }
    const bool q8 = type == KvElementType::Q8_0 && rt.resident_kv_element_type == KvElementType::Q8_0;
    if (!q8 && !(type == KvElementType::F32 && rt.resident_kv_element_type == KvElementType::F16)) {
        return seed_refused("batched resident KV slot seed host/resident element type pair unsupported");
    }
    const SlotSeedTexts& texts = q8 ? kSlotQ8Texts : kSlotF16Texts;
    const std::uint64_t hd = rt.geometry.head_dim, heads = rt.geometry.n_kv_heads;
    // One head row in the host's bytes (f32 or q8_0 blocks), and in the resident plane's.
    auto host_row = quantized_row_bytes(type, hd);
    auto resident_row = quantized_row_bytes(rt.resident_kv_element_type, hd);
    std::uint64_t host_plane_rows, row_plane_bytes, offset;
    if (!host_row || !resident_row || __builtin_mul_overflow(span, heads, &host_plane_rows) ||
        __builtin_mul_overflow(host_plane_rows, *resident_row, &row_plane_bytes)) {
        return seed_refused(texts.plane);
    }
    if (__builtin_mul_overflow(row, row_plane_bytes, &offset)) return seed_refused(texts.offset);
    for (std::uint64_t l = 0; l < host.size(); ++l) {
        auto view = qwen_host_kv_layer_storage(host[l]);
        if (!view) return seed_refused(texts.storage);
        if (prefix > view->max_positions || view->max_positions > span || view->n_kv_heads != heads || view->head_dim != hd) {
            return seed_refused(texts.shape);
        }
        if (view->written_positions != prefix) return seed_refused(texts.prefix);
        const std::uint8_t* keys = q8 ? view->q8_keys.data() : reinterpret_cast<const std::uint8_t*>(view->f32_keys.data());
        const std::uint8_t* values = q8 ? view->q8_values.data() : reinterpret_cast<const std::uint8_t*>(view->f32_values.data());
        const std::uint64_t key_bytes = q8 ? view->q8_keys.size() : view->f32_keys.size() * 4;
        const std::uint64_t value_bytes = q8 ? view->q8_values.size() : view->f32_values.size() * 4;
        if (key_bytes == 0) return seed_refused(texts.missing_keys);
        if (value_bytes == 0) return seed_refused(texts.missing_values);
        const std::uint64_t host_plane = view->max_positions * heads * *host_row;
        if (key_bytes != host_plane || value_bytes != host_plane) return seed_refused(texts.host_plane);
        const nn::ResidentKvLayer& target = reuse.planes.layers[l];
        const std::pair<ggml_tensor*, const std::uint8_t*> planes[2] = {{target.key, keys}, {target.value, values}};
        const char* names[2] = {"qwen_llm_resident_kv_slot_seed_key", "qwen_llm_resident_kv_slot_seed_value"};
        for (int p = 0; p < 2; ++p) {
            std::vector<std::uint8_t> plane(row_plane_bytes, 0);
            for (std::uint64_t h = 0; h < heads; ++h) {
                const std::uint8_t* from = planes[p].second + h * view->max_positions * *host_row;
                std::uint8_t* to = plane.data() + h * span * *resident_row;
                if (q8) {
                    std::memcpy(to, from, prefix * *host_row);
                    continue;
                }
                // f32 host rows become the plane's f16 bits.
                floats_to_halves(from, prefix * hd, to);
            }
            if (auto ok = upload_arena_tensor_bytes(planes[p].first, plane.data(), offset, plane.size(), names[p], true); !ok) return ok;
        }
    }
    return {};
}

}  // namespace vestral::models::qwen_decoder
