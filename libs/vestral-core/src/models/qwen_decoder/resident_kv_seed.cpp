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
                for (std::uint64_t j = 0; j < total_elements; ++j) {
                    float v;
                    std::memcpy(&v, bytes.data() + 4 * j, 4);
                    const std::uint16_t bits = float_to_half(v);
                    std::memcpy(half.data() + 2 * j, &bits, 2);
                }
                bytes = std::move(half);
            }
            if (auto ok = upload_arena_tensor_bytes(uploads[p].first, bytes.data(), 0, bytes.size(), names[p], false); !ok) return ok;
        }
    }
    return {};
}

}  // namespace vestral::models::qwen_decoder
