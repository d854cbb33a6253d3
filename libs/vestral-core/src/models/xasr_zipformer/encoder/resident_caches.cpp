/*
 * Creates and clears the encoder caches that stay allocated across chunks. The build step first
 * derives every layer's cache shapes from metadata and weights, then declares the tensors of both
 * banks in one arena, and last allocates their storage. Reset must run before a stream's first
 * chunk, and that chunk must read bank 0, because bank 1 is left as it was.
 */
#include "models/xasr_zipformer/encoder/resident_caches.h"

#include <algorithm>

#include "ggml_runtime/checked_ops/creation.h"
#include "ggml_runtime/input_upload.h"

namespace vestral::models::xasr_zipformer {

using namespace ggml_runtime;

namespace {

// Same slot order as xasr_layer_cache_shape, because both are indexed by the same c.
constexpr const char* kCacheNames[kXasrLayerCaches] = {"xasr_resident_cached_key",  "xasr_resident_cached_nonlin", "xasr_resident_cached_val1",
                                                       "xasr_resident_cached_val2", "xasr_resident_cached_conv1",  "xasr_resident_cached_conv2"};

std::unexpected<GgmlCpuGraphError> refused(const char* reason) { return std::unexpected(graph_error::unsupported(reason)); }

}  // namespace

std::expected<XasrResidentCacheArena, GgmlCpuGraphError> build_xasr_resident_cache_arena(GgmlGraphRunner& runner, const XasrZipformerMetadata& m,
                                                                                        const XasrEncoderWeights& weights) {
    const std::uint64_t layers = m.total_layers();
    std::uint64_t tensors = 0;
    // Twelve tensors per layer are six caches in two banks, and 32 more are added to the count: 2
    // layers ask for 56.
    if (layers >= (1ull << 63) || __builtin_mul_overflow(layers, 12, &tensors) || __builtin_add_overflow(tensors, 32, &tensors)) {
        return refused("xasr resident cache metadata context size overflows");
    }
    std::vector<XasrLayerCacheShape> shapes;
    for (std::size_t s = 0; s < weights.stacks.size(); ++s) {
        // The weights decide how many stacks there are, so each metadata list is checked before it
        // is indexed.
        if (s >= m.left_context_len.size()) return refused("xasr resident cache metadata is missing left context");
        if (s >= m.num_heads.size()) return refused("xasr resident cache metadata is missing head count");
        if (s >= m.query_head_dims.size()) return refused("xasr resident cache metadata is missing query head dimension");
        std::uint64_t query = 0;
        if (__builtin_mul_overflow(m.num_heads[s], m.query_head_dims[s], &query)) return refused("xasr resident cache query dimension overflows");
        const XasrEncoderStackWeights& stack = weights.stacks[s];
        for (const XasrEncoderLayerWeights& layer : stack.layers) {
            // An empty kernel shape would count as length 0 and give convolution caches with a
            // zero extent.
            if (layer.conv_module1.chunkwise_conv.weight.dims.empty() || layer.conv_module2.chunkwise_conv.weight.dims.empty()) {
                return refused("xasr convolution chunk kernel must have rank >= 1");
            }
            shapes.push_back(xasr_layer_cache_shape(layer, {.channels = stack.encoder_dim, .left = m.left_context_len[s], .heads = m.num_heads[s],
                                                            .query_dim = m.query_head_dims[s]}));
        }
    }
    // Callers index layers across all stacks, so the flat list must have exactly as many entries
    // as the metadata counts.
    if (shapes.size() != layers) return refused("xasr resident cache layer count does not match metadata");
    auto arena = create_static_tensor_arena_context(runner, graph_context_bytes(tensors));
    if (!arena) return std::unexpected(std::move(arena.error()));
    XasrResidentCacheArena out{std::move(*arena), {}, std::move(shapes)};
    for (auto& bank : out.banks) {
        for (const XasrLayerCacheShape& shape : out.shapes) {
            XasrLayerCacheTensors layer{};
            for (std::size_t c = 0; c < kXasrLayerCaches; ++c) {
                // This only declares the tensor; storage follows in one step after both banks are
                // complete.
                auto t = arena_new_tensor_2d_f32(out.arena, shape[c][0], shape[c][1], kCacheNames[c]);
                if (!t) return std::unexpected(std::move(t.error()));
                layer[c] = *t;
            }
            bank.push_back(layer);
        }
    }
    if (auto ok = allocate_static_arena_tensor(out.arena); !ok) return std::unexpected(std::move(ok.error()));
    return out;
}

// A single zero buffer, sized for the largest cache, serves all uploads, each taking just the
// prefix it needs. A failed upload leaves the caches before it already cleared.
std::expected<void, GgmlCpuGraphError> reset_xasr_resident_caches(XasrResidentCacheArena& caches) {
    std::uint64_t largest = 0;
    for (const XasrLayerCacheShape& shape : caches.shapes) {
        for (const auto& [ne0, ne1] : shape) {
            std::uint64_t n = 0;
            if (__builtin_mul_overflow(ne0, ne1, &n)) return refused("xasr resident cache zero length overflows");
            largest = std::max(largest, n);
        }
    }
    const std::vector<float> zeros(largest, 0.0f);
    for (std::size_t i = 0; i < std::min(caches.banks[0].size(), caches.shapes.size()); ++i) {
        for (std::size_t c = 0; c < kXasrLayerCaches; ++c) {
            // This product cannot overflow, as the loop above checked every shape.
            const std::uint64_t n = caches.shapes[i][c][0] * caches.shapes[i][c][1];
            if (auto ok = upload_static_f32(caches.arena, caches.banks[0][i][c], std::span(zeros).first(n), kCacheNames[c]); !ok) return ok;
        }
    }
    return {};
}

}  // namespace vestral::models::xasr_zipformer
