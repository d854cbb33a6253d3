#include "models/qwen_decoder/resident_kv_seed.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "common/checked_math.h"
#include "common/half_float.h"
#include "ggml_runtime/input_upload.h"
#include "models/qwen_decoder/layer_plan.h"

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

// The refusal texts of one seed: every slot of fresh planes or one row, f16 or q8_0 planes.
struct SeedTexts {
    bool q8 = false, one_slot = false;
    std::string seed(std::string_view what) const {
        return fmt::format("batched resident KV{}{} seed {}", q8 ? " q8" : "", one_slot ? " slot" : "", what);
    }
    std::string q8_size(std::string_view what) const { return fmt::format("batched resident KV q8 {} {} overflow", one_slot ? "slot" : "seed", what); }
    // Sizes of the copy itself, named by the slot plane it fills.
    std::string copy(std::string_view what) const { return fmt::format("batched resident KV{} slot {} overflow", q8 ? " q8" : "", what); }
    // An f16 stride is a factor of a plane size already formed.
    std::string stride(std::string_view side) const {
        return q8 ? copy(fmt::format("{} stride", side)) : std::string("batched resident KV slot plane size overflow");
    }
};

// The target slots in plane units (f16 elements or q8_0 bytes), and the upload in bytes.
struct SlotRun {
    std::uint64_t slot = 0;  // units of one slot
    std::uint64_t offset_bytes = 0, bytes = 0;
};

// Bytes of one plane unit.
std::uint64_t unit_bytes(bool q8) { return q8 ? 1 : 2; }

// Every slot of fresh planes: P elements and B host bytes a slot, both times n.
std::expected<SlotRun, GgmlCpuGraphError> all_slots(const QwenDecoderRuntime& rt, KvElementType host, const SeedTexts& t,
                                                    std::uint64_t span, std::uint64_t n) {
    const auto& g = rt.geometry;
    auto elements = resident_plane_elements(g.head_dim, span, g.n_kv_heads);
    if (!elements) return std::unexpected(std::move(elements.error()));
    auto bytes = quantized_tensor_bytes(host, g.head_dim, span, g.n_kv_heads);
    if (!bytes) return seed_refused("batched resident KV seed plane byte size overflow");
    auto all_elements = checked_mul(*elements, n);
    if (!all_elements) return seed_refused("batched resident KV seed tensor size overflow");
    auto all_bytes = checked_mul(*bytes, n);
    // The f16 planes take two bytes of the four of each f32 host value.
    auto upload = t.q8 ? all_bytes : all_elements.and_then([&](std::uint64_t e) { return checked_mul(e, unit_bytes(false)); });
    if (!all_bytes || !upload) return seed_refused("batched resident KV seed tensor byte size overflow");
    return SlotRun{t.q8 ? *bytes : *elements, 0, *upload};
}

// Row `row` of installed planes.
std::expected<SlotRun, GgmlCpuGraphError> one_row(const QwenDecoderRuntime& rt, const SeedTexts& t, std::uint64_t span, std::uint64_t row) {
    const auto& g = rt.geometry;
    std::uint64_t plane = 0;
    if (t.q8) {
        auto bytes = quantized_tensor_bytes(KvElementType::Q8_0, g.head_dim, span, g.n_kv_heads);
        if (!bytes) return seed_refused("batched resident KV q8 slot plane size overflow");
        plane = *bytes;
    } else {
        auto elements = resident_plane_elements(g.head_dim, span, g.n_kv_heads);
        if (!elements) return std::unexpected(std::move(elements.error()));
        plane = *elements;
    }
    auto offset = checked_mul(row, plane).and_then([&](std::uint64_t o) { return checked_mul(o, unit_bytes(t.q8)); });
    if (!offset) return seed_refused(t.seed("offset overflow"));
    auto bytes = checked_mul(plane, unit_bytes(t.q8));
    if (!bytes) return seed_refused("batched resident KV slot plane size overflow");
    return SlotRun{plane, *offset, *bytes};
}

// One sequence's copy in units (f32 values or q8_0 bytes on the host, the plane's units in the
// target): a host head's rows, a slot head's rows and the prefix copied of each.
struct HeadCopy {
    std::uint64_t source_stride = 0, target_stride = 0, prefix = 0;
};

std::expected<HeadCopy, GgmlCpuGraphError> head_copy(const QwenHostKvHistoryView& view, const SeedTexts& t, std::uint64_t span,
                                                     std::uint64_t prefix) {
    std::uint64_t row = view.head_dim, host_plane = 0;
    if (t.q8) {
        auto bytes = quantized_row_bytes(KvElementType::Q8_0, view.head_dim);
        if (!bytes) return seed_refused(t.q8_size("row size"));
        row = *bytes;
        auto plane = quantized_tensor_bytes(KvElementType::Q8_0, view.head_dim, view.max_positions, view.n_kv_heads);
        if (!plane) return seed_refused(t.q8_size("host plane size"));
        host_plane = *plane;
    } else {
        auto elements = resident_plane_elements(view.head_dim, view.max_positions, view.n_kv_heads);
        if (!elements) return std::unexpected(std::move(elements.error()));
        host_plane = *elements;
    }
    const std::uint64_t keys = t.q8 ? view.q8_keys.size() : view.f32_keys.size();
    const std::uint64_t values = t.q8 ? view.q8_values.size() : view.f32_values.size();
    if (keys != host_plane || values != host_plane) return seed_refused(t.seed("host cache plane length mismatch"));
    auto source_stride = checked_mul(view.max_positions, row);
    if (!source_stride) return seed_refused(t.stride("source"));
    auto target_stride = checked_mul(span, row);
    if (!target_stride) return seed_refused(t.stride("target"));
    auto prefix_units = checked_mul(prefix, row);
    if (!prefix_units) return seed_refused(t.copy("prefix size"));
    return HeadCopy{*source_stride, *target_stride, *prefix_units};
}

// Head `h`'s source and target starts, the target counted from the slot's first unit `base`.
std::expected<std::pair<std::uint64_t, std::uint64_t>, GgmlCpuGraphError> head_starts(const HeadCopy& c, const SeedTexts& t, std::uint64_t base,
                                                                                    std::uint64_t h) {
    auto from = checked_mul(h, c.source_stride);
    if (!from) return seed_refused(t.copy("source offset"));
    if (!checked_add(*from, c.prefix)) return seed_refused(t.copy("source end"));
    auto to = checked_mul(h, c.target_stride).and_then([&](std::uint64_t o) { return checked_add(o, base); });
    if (!to) return seed_refused(t.copy("target offset"));
    if (!checked_add(*to, c.prefix)) return seed_refused(t.copy("target end"));
    return std::pair{*from, *to};
}

// Per layer and plane one buffer over the target slots, each slot's first written rows (f32 host
// rows as the planes' f16 bits, q8_0 bytes as they are) and zero after them, uploaded once.
std::expected<void, GgmlCpuGraphError> seed_slots(const QwenDecoderRuntime& rt, const SeedTarget& target,
                                                  std::span<const QwenHostKvCache* const> caches, std::span<const std::uint64_t> prefixes) {
    const std::uint64_t n = caches.size();
    const std::uint64_t hd = rt.geometry.head_dim, heads = rt.geometry.n_kv_heads;
    const SeedTexts any{false, target.one_slot};
    for (const QwenHostKvCache* cache : caches) {
        if (cache == nullptr || cache->size() != rt.geometry.n_layers) return seed_refused(any.seed("layer count mismatch"));
    }
    const KvElementType host = caches[0]->empty() ? KvElementType::F32 : (*caches[0])[0].element_type;
    for (const QwenHostKvCache* cache : caches) {
        for (const QwenHostKvLayer& layer : *cache) {
            if (layer.element_type != host) return seed_refused(any.seed("host element type mismatch"));
        }
    }
    const bool q8 = host == KvElementType::Q8_0 && rt.resident_kv_element_type == KvElementType::Q8_0;
    if (!q8 && !(host == KvElementType::F32 && rt.resident_kv_element_type == KvElementType::F16)) {
        return seed_refused(any.seed("host/resident element type pair unsupported"));
    }
    const SeedTexts t{q8, target.one_slot};
    auto run = target.one_slot ? one_row(rt, t, target.span, target.first_slot) : all_slots(rt, host, t, target.span, n);
    if (!run) return std::unexpected(std::move(run.error()));
    const char* names[2] = {target.one_slot ? "qwen_llm_resident_kv_slot_seed_key" : "qwen_llm_resident_kv_seed_key",
                            target.one_slot ? "qwen_llm_resident_kv_slot_seed_value" : "qwen_llm_resident_kv_seed_value"};
    for (std::uint64_t l = 0; l < rt.geometry.n_layers; ++l) {
        std::vector<std::uint8_t> planes[2] = {std::vector<std::uint8_t>(run->bytes, 0), std::vector<std::uint8_t>(run->bytes, 0)};
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t w = prefixes[i];
            auto view = qwen_host_kv_layer_storage((*caches[i])[l]);
            if (!view) return seed_refused(t.seed("host cache storage invalid"));
            if (w > view->max_positions || view->max_positions > target.span || view->n_kv_heads != heads || view->head_dim != hd) {
                return seed_refused(t.seed("host cache shape mismatch"));
            }
            // A row holds exactly its prompt; a batch slot may hold more than it copies (an empty
            // row's one-position dummy seeded at 0).
            if (target.one_slot ? view->written_positions != w : view->written_positions < w) return seed_refused(t.seed("written prefix mismatch"));
            if (q8 ? view->q8_keys.empty() : view->f32_keys.empty()) return seed_refused(t.seed(q8 ? "missing q8 keys" : "missing f32 keys"));
            if (q8 ? view->q8_values.empty() : view->f32_values.empty()) return seed_refused(t.seed(q8 ? "missing q8 values" : "missing f32 values"));
            auto copy = head_copy(*view, t, target.span, w);
            if (!copy) return std::unexpected(std::move(copy.error()));
            auto base = checked_mul(i, run->slot);
            if (!base) return seed_refused(t.copy("target offset"));
            const std::uint8_t* sources[2] = {q8 ? view->q8_keys.data() : reinterpret_cast<const std::uint8_t*>(view->f32_keys.data()),
                                              q8 ? view->q8_values.data() : reinterpret_cast<const std::uint8_t*>(view->f32_values.data())};
            for (std::uint64_t h = 0; h < heads; ++h) {
                auto starts = head_starts(*copy, t, *base, h);
                if (!starts) return std::unexpected(std::move(starts.error()));
                const auto [from, to] = *starts;
                for (int p = 0; p < 2; ++p) {
                    if (q8) {
                        std::memcpy(planes[p].data() + to, sources[p] + from, copy->prefix);
                    } else {
                        floats_to_halves(sources[p] + from * sizeof(float), copy->prefix, planes[p].data() + to * unit_bytes(false));
                    }
                }
            }
        }
        const ggml_tensor* tensors[2] = {target.planes[l].key, target.planes[l].value};
        for (int p = 0; p < 2; ++p) {
            ggml_tensor* tensor = const_cast<ggml_tensor*>(tensors[p]);
            if (auto ok = upload_arena_tensor_bytes(tensor, planes[p].data(), run->offset_bytes, run->bytes, names[p], target.one_slot); !ok) return ok;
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
