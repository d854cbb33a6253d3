#pragma once
// The host copy of a Qwen-style decoder's keys and values: per layer a key and a value plane in
// system memory, f32 or q8_0 (never f16), head-major so the first k positions of one head are one
// block. Planes are allocated at full size on the first write (never inside a native execution
// scope), written one position at a time and uploaded as history into graph inputs.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ggml_runtime/checked_ops/loaded_weights.h"
#include "ggml_runtime/cpu_graph.h"

namespace vestral::models::qwen_decoder {

using ggml_runtime::KvElementType;
using BackendClass = ggml_runtime::GraphBackendKind;

inline constexpr const char* kQwenKvCacheF32Switch = "VESTRAL_QWEN_KV_CACHE_F32";

// Empty vector: not allocated yet.
using QwenHostKvStorage = std::variant<std::vector<float>, std::vector<std::uint8_t>>;

struct QwenHostKvLayer {
    QwenHostKvStorage keys;
    QwenHostKvStorage values;
    std::uint64_t max_positions = 0;
    std::uint64_t n_kv_heads = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t written_positions = 0;
    KvElementType element_type = KvElementType::F32;
};

using QwenHostKvCache = std::vector<QwenHostKvLayer>;

// The layer table, its planes allocated now or (deferred) by each layer's first write; refuses
// f16 and a head width the type's blocks do not divide.
std::expected<QwenHostKvCache, std::string> build_qwen_host_kv_cache(std::uint64_t n_layers, std::uint64_t max_positions,
                                                                    std::uint64_t n_kv_heads, std::uint64_t head_dim,
                                                                    KvElementType element_type, bool deferred);

// One position's rows of all KV heads (head h at [h·head_dim, (h+1)·head_dim)), finite values only.
std::expected<void, std::string> append_qwen_host_kv_rows(QwenHostKvLayer& layer, std::uint64_t position,
                                                          std::span<const float> key_row, std::span<const float> value_row);

struct QwenHostKvHistoryView {
    std::uint64_t max_positions = 0, n_kv_heads = 0, head_dim = 0, written_positions = 0;
    std::span<const float> f32_keys, f32_values;
    std::span<const std::uint8_t> q8_keys, q8_values;
    KvElementType element_type = KvElementType::F32;
};
std::expected<QwenHostKvHistoryView, std::string> qwen_host_kv_layer_storage(const QwenHostKvLayer& layer);

// Positions [0, prefix) of every head into tensors laid out [head][span][head_dim] of the plane's type.
std::expected<void, ggml_runtime::GgmlCpuGraphError> upload_qwen_host_kv_prefix(
    const QwenHostKvLayer& layer, ggml_runtime::RunnerGraph& graph, ggml_tensor* key_tensor, ggml_tensor* value_tensor,
    std::uint64_t prefix, std::uint64_t span, const char* key_label, const char* value_label);

// Whether host and resident planes are q8_0: never when the f32 switch is on, else when the
// quantized geometry check accepts the combination.
bool qwen_kv_cache_uses_q8(BackendClass backend_class, std::uint64_t head_dim, bool native_gqa, bool flash_attn);

}  // namespace vestral::models::qwen_decoder
