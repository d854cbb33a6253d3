#include "models/qwen_decoder/host_kv_cache.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <new>

#include "execution/native_execution_scope.h"
#include "ggml_runtime/input_upload.h"
#include "ggml_runtime/runner_memory.h"
#include "nn/resident_kv.h"
#include "registry/env_switch.h"

namespace vestral::models::qwen_decoder {

using namespace ggml_runtime;

namespace {

bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

std::unexpected<GgmlCpuGraphError> upload_refused(const char* reason) {
    return std::unexpected(graph_error::unsupported(reason));
}

template <class T>
std::expected<std::vector<T>, std::string> zeroed(std::uint64_t count, const char* what, const char* unit) {
    try {
        return std::vector<T>(count);
    } catch (const std::bad_alloc&) {
        return std::unexpected(fmt::format("qwen3-asr host KV {} allocation failed for {} {}: out of memory", what, count, unit));
    } catch (const std::length_error&) {
        return std::unexpected(fmt::format("qwen3-asr host KV {} allocation failed for {} {}: too large", what, count, unit));
    }
}

bool is_allocated(const QwenHostKvStorage& s) {
    return std::visit([](const auto& v) { return !v.empty(); }, s);
}

std::size_t storage_length(const QwenHostKvStorage& s) {
    return std::visit([](const auto& v) { return v.size(); }, s);
}

// Writes each head's part of `row` into plane row h·max_positions + position.
std::expected<void, std::string> write_row(QwenHostKvStorage& plane, const QwenHostKvLayer& layer, std::uint64_t position,
                                           std::span<const float> row) {
    const std::uint64_t hd = layer.head_dim;
    if (auto* f = std::get_if<std::vector<float>>(&plane)) {
        for (std::uint64_t h = 0; h < layer.n_kv_heads; ++h) {
            std::uint64_t dst;
            if (!mul(h, layer.max_positions, dst) || __builtin_add_overflow(dst, position, &dst) || !mul(dst, hd, dst)) {
                return std::unexpected(std::string("qwen3-asr kv-cache storage indexing overflowed"));
            }
            std::memcpy(f->data() + dst, row.data() + h * hd, hd * sizeof(float));
        }
        return {};
    }
    auto& bytes = std::get<std::vector<std::uint8_t>>(plane);
    auto row_bytes = quantized_row_bytes(KvElementType::Q8_0, hd);
    if (!row_bytes) return std::unexpected(row_bytes.error());
    for (std::uint64_t h = 0; h < layer.n_kv_heads; ++h) {
        auto q = quantize_rows_q8_0(KvElementType::Q8_0, row.subspan(h * hd, hd), hd, 1);
        if (!q) return std::unexpected(q.error());
        if (q->size() != *row_bytes) {
            return std::unexpected(fmt::format("qwen3-asr kv-cache q8 row size mismatch: got {} expected {}", q->size(), *row_bytes));
        }
        std::uint64_t dst;
        if (!mul(h, layer.max_positions, dst) || __builtin_add_overflow(dst, position, &dst) || !mul(dst, *row_bytes, dst)) {
            return std::unexpected(std::string("qwen3-asr kv-cache q8 storage indexing overflowed"));
        }
        std::memcpy(bytes.data() + dst, q->data(), q->size());
    }
    return {};
}

// How a plane type is named in the texts of its checks.
struct PlaneWords {
    const char* label;  // after "kv-cache"
    const char* type;
    const char* other;
};

// Both planes of `layer` as spans, of the length its geometry gives for `row_units` per head row.
template <class T>
std::expected<void, std::string> view_planes(const QwenHostKvLayer& layer, std::uint64_t row_units, PlaneWords words, std::span<const T>& keys,
                                             std::span<const T>& values) {
    std::uint64_t expected;
    if (!mul(layer.max_positions, layer.n_kv_heads, expected) || !mul(expected, row_units, expected)) {
        return std::unexpected(fmt::format("qwen3-asr kv-cache{} storage length overflowed", words.label));
    }
    const auto* k = std::get_if<std::vector<T>>(&layer.keys);
    const auto* v = std::get_if<std::vector<T>>(&layer.values);
    if (k == nullptr || v == nullptr) return std::unexpected(fmt::format("host kv storage is {}, not {}", words.other, words.type));
    if (k->size() != expected || v->size() != expected) {
        return std::unexpected(fmt::format("qwen3-asr kv-cache{} storage length mismatch: keys={} values={} expected={}", words.label, k->size(),
                                           v->size(), expected));
    }
    keys = *k;
    values = *v;
    return {};
}

}  // namespace

std::expected<QwenHostKvCache, std::string> build_qwen_host_kv_cache(std::uint64_t n_layers, std::uint64_t max_positions,
                                                                    std::uint64_t n_kv_heads, std::uint64_t head_dim,
                                                                    KvElementType element_type, bool deferred) {
    QwenHostKvCache cache;
    try {
        cache.reserve(n_layers);
    } catch (const std::exception&) {
        return std::unexpected(fmt::format("qwen-shaped host KV layer table allocation failed for {} layers: out of memory", n_layers));
    }
    for (std::uint64_t i = 0; i < n_layers; ++i) {
        if (element_type == KvElementType::F16) return std::unexpected(std::string("host KV cache does not use f16 storage; use resident f16"));
        if (auto ok = check_quant_block_multiple(element_type, head_dim); !ok) return std::unexpected(ok.error());
        QwenHostKvLayer layer;
        if (element_type == KvElementType::Q8_0) layer.keys = layer.values = std::vector<std::uint8_t>{};
        layer.max_positions = max_positions;
        layer.n_kv_heads = n_kv_heads;
        layer.head_dim = head_dim;
        layer.element_type = element_type;
        if (!deferred) {
            for (QwenHostKvStorage* plane : {&layer.keys, &layer.values}) {
                auto storage = allocate_qwen_host_kv_storage(layer);
                if (!storage) return std::unexpected(storage.error());
                *plane = std::move(*storage);
            }
        }
        cache.push_back(std::move(layer));
    }
    return cache;
}

std::expected<QwenHostKvStorage, std::string> allocate_qwen_host_kv_storage(const QwenHostKvLayer& layer) {
    switch (layer.element_type) {
        case KvElementType::F32: {
            std::uint64_t count;
            if (!mul(layer.n_kv_heads, layer.head_dim, count) || !mul(layer.max_positions, count, count)) {
                return std::unexpected(std::string("qwen3-asr kv-cache f32 allocation overflowed"));
            }
            auto plane = zeroed<float>(count, "f32", "elements");
            if (!plane) return std::unexpected(plane.error());
            return QwenHostKvStorage{std::move(*plane)};
        }
        case KvElementType::F16: return std::unexpected(std::string("host KV rejects f16 storage"));
        case KvElementType::Q8_0: break;
    }
    auto row_bytes = quantized_row_bytes(KvElementType::Q8_0, layer.head_dim);
    if (!row_bytes) return std::unexpected(row_bytes.error());
    std::uint64_t count;
    if (!mul(layer.max_positions, layer.n_kv_heads, count) || !mul(count, *row_bytes, count)) {
        return std::unexpected(std::string("qwen3-asr kv-cache q8 allocation overflowed"));
    }
    auto plane = zeroed<std::uint8_t>(count, "q8", "bytes");
    if (!plane) return std::unexpected(plane.error());
    return QwenHostKvStorage{std::move(*plane)};
}

std::expected<void, std::string> append_qwen_host_kv_rows(QwenHostKvLayer& layer, std::uint64_t position,
                                                          std::span<const float> key_row, std::span<const float> value_row) {
    if (key_row.empty() || value_row.empty()) return std::unexpected(std::string("qwen3-asr kv-cache write rejected empty key/value row"));
    for (auto row : {key_row, value_row}) {
        for (float v : row) {
            if (!std::isfinite(v)) return std::unexpected(std::string("qwen3-asr kv-cache write rejected non-finite key/value row"));
        }
    }
    if (position >= layer.max_positions) {
        return std::unexpected(fmt::format("qwen3-asr kv-cache write position {} exceeds max_positions={}", position, layer.max_positions));
    }
    std::uint64_t width;
    if (!mul(layer.n_kv_heads, layer.head_dim, width)) width = UINT64_MAX;
    for (QwenHostKvStorage* plane : {&layer.keys, &layer.values}) {
        if (is_allocated(*plane)) continue;
        if (execution::current_native_execution_scope()) {
            return std::unexpected(std::string(
                "qwen-shaped host KV attempted lazy allocation inside a native execution scope; construct an admitted "
                "Qwen3AsrHostKvCacheOwner first"));
        }
        auto storage = allocate_qwen_host_kv_storage(layer);
        if (!storage) return std::unexpected(storage.error());
        *plane = std::move(*storage);
    }
    if (key_row.size() != width || value_row.size() != width) {
        return std::unexpected(fmt::format("qwen3-asr kv-cache row width mismatch: key={} (expected {}), value={} (expected {})",
                                           key_row.size(), width, value_row.size(), width));
    }
    if (auto ok = write_row(layer.keys, layer, position, key_row); !ok) return ok;
    if (auto ok = write_row(layer.values, layer, position, value_row); !ok) return ok;
    layer.written_positions = std::max(layer.written_positions, position + 1);
    return {};
}

std::expected<QwenHostKvHistoryView, std::string> qwen_host_kv_layer_storage(const QwenHostKvLayer& layer) {
    QwenHostKvHistoryView view{layer.max_positions, layer.n_kv_heads, layer.head_dim, layer.written_positions, {}, {}, {}, {},
                               layer.element_type};
    if (layer.element_type == KvElementType::F16) return std::unexpected(std::string("host kv-cache history does not support f16"));
    if (layer.element_type == KvElementType::F32) {
        auto ok = view_planes<float>(layer, layer.head_dim, {"", "f32", "q8_0"}, view.f32_keys, view.f32_values);
        if (!ok) return std::unexpected(std::move(ok.error()));
        return view;
    }
    auto row_bytes = quantized_row_bytes(KvElementType::Q8_0, layer.head_dim);
    if (!row_bytes) return std::unexpected(row_bytes.error());
    auto ok = view_planes<std::uint8_t>(layer, *row_bytes, {" q8", "q8_0", "f32"}, view.q8_keys, view.q8_values);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return view;
}

std::expected<void, GgmlCpuGraphError> upload_qwen_host_kv_prefix(const QwenHostKvLayer& layer, RunnerGraph& graph,
                                                                  ggml_tensor* key_tensor, ggml_tensor* value_tensor,
                                                                  std::uint64_t prefix, std::uint64_t span,
                                                                  const char* key_label, const char* value_label) {
    if (prefix == 0) return {};
    if (span < prefix) return upload_refused("qwen kv-cache upload fixed span smaller than prefix");
    if (layer.written_positions < prefix) return upload_refused("qwen kv-cache upload requested unwritten prefix");
    std::uint64_t row_bytes = 0;
    switch (layer.element_type) {
        case KvElementType::F32:
            if (!std::holds_alternative<std::vector<float>>(layer.keys) || !std::holds_alternative<std::vector<float>>(layer.values)) {
                return upload_refused("qwen kv-cache upload f32 storage missing");
            }
            if (!mul(layer.head_dim, 4, row_bytes)) return upload_refused("qwen kv-cache upload prefix overflow");
            break;
        case KvElementType::F16: return upload_refused("host kv-cache upload does not support f16 storage");
        case KvElementType::Q8_0: {
            auto q = quantized_row_bytes(KvElementType::Q8_0, layer.head_dim);
            if (!q) return upload_refused("qwen kv-cache upload q8 row size invalid");
            if (!std::holds_alternative<std::vector<std::uint8_t>>(layer.keys) ||
                !std::holds_alternative<std::vector<std::uint8_t>>(layer.values)) {
                return upload_refused("qwen kv-cache upload q8 storage missing");
            }
            row_bytes = *q;
            break;
        }
    }
    std::uint64_t prefix_bytes, span_bytes, head_bytes;
    if (!mul(prefix, row_bytes, prefix_bytes)) return upload_refused("qwen kv-cache upload prefix overflow");
    if (!mul(span, row_bytes, span_bytes)) return upload_refused("qwen kv-cache upload stride overflow");
    if (!mul(layer.max_positions, row_bytes, head_bytes)) return upload_refused("qwen kv-cache upload storage indexing overflow");
    const std::pair<const QwenHostKvStorage*, std::pair<ggml_tensor*, const char*>> planes[2] = {
        {&layer.keys, {key_tensor, key_label}}, {&layer.values, {value_tensor, value_label}}};
    if (auto ok = allocate_step_buffer_tensors(graph); !ok) return ok;
    for (const auto& [plane, target] : planes) {
        const auto* base = std::visit([](const auto& v) { return reinterpret_cast<const std::uint8_t*>(v.data()); }, *plane);
        if (storage_length(*plane) == 0) return upload_refused("qwen kv-cache upload requested unwritten prefix");
        for (std::uint64_t h = 0; h < layer.n_kv_heads; ++h) {
            std::uint64_t src, dst;
            if (!mul(h, head_bytes, src)) return upload_refused("qwen kv-cache upload storage indexing overflow");
            if (!mul(h, span_bytes, dst)) return upload_refused("qwen kv-cache upload output indexing overflow");
            if (auto ok = upload_tensor_bytes(graph, target.first, base + src, dst, prefix_bytes, target.second); !ok) return ok;
        }
    }
    return {};
}

bool qwen_kv_cache_uses_q8(BackendClass backend_class, std::uint64_t head_dim, bool native_gqa, bool flash_attn) {
    if (registry::read_env_flag(kQwenKvCacheF32Switch)) return false;
    return nn::check_quantized_kv_geometry(KvElementType::Q8_0, KvElementType::Q8_0, backend_class, head_dim, native_gqa,
                                           flash_attn)
        .has_value();
}

}  // namespace vestral::models::qwen_decoder
