#include "models/firered_llm/import/qwen2_import.h"

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <set>

#include "common/file_io.h"
#include "pack_import/layer_tensor_suffix.h"
#include "pack_import/checkpoint_files.h"

namespace vestral::models::firered_llm {

namespace {

using firered_aed::FireRedImportedTensor;
using ggml_runtime::GgufPackTensorType;
using pack_import::LocalSourceImportError;
using Dims = std::vector<std::uint64_t>;

std::unexpected<LocalSourceImportError> qwen2_refusal(std::string text) { return std::unexpected(LocalSourceImportError::text(std::move(text))); }

std::string qwen2_dims_text(std::span<const std::uint64_t> dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

constexpr std::pair<std::string_view, std::string_view> kQwen2WholeNames[] = {
    {"model.embed_tokens.weight", "llm.tok_emb.weight"},
    {"model.norm.weight", "llm.out_norm.weight"},
    {"lm_head.weight", "llm.lm_head.weight"},
};

constexpr std::pair<std::string_view, std::string_view> kQwen2LayerSuffixes[] = {
    {"input_layernorm.weight", "attn_norm.weight"},       {"self_attn.q_proj.weight", "attn_q.weight"}, {"self_attn.q_proj.bias", "attn_q.bias"},
    {"self_attn.k_proj.weight", "attn_k.weight"},         {"self_attn.k_proj.bias", "attn_k.bias"},     {"self_attn.v_proj.weight", "attn_v.weight"},
    {"self_attn.v_proj.bias", "attn_v.bias"},             {"self_attn.o_proj.weight", "attn_out.weight"}, {"post_attention_layernorm.weight", "ffn_norm.weight"},
    {"mlp.gate_proj.weight", "ffn_gate.weight"},          {"mlp.up_proj.weight", "ffn_up.weight"},      {"mlp.down_proj.weight", "ffn_down.weight"},
};

constexpr std::string_view kQwen2LayerPrefix = "model.layers.";

std::expected<std::string, LocalSourceImportError> qwen2_pack_name(std::string_view name) {
    for (auto [source, pack] : kQwen2WholeNames) {
        if (name == source) return std::string(pack);
    }
    const auto unrecognized = [&] { return qwen2_refusal(fmt::format("firered-llm merged-Qwen2 source has an unrecognized tensor '{}'", name)); };
    if (!name.starts_with(kQwen2LayerPrefix)) return unrecognized();
    const std::string_view rest = name.substr(kQwen2LayerPrefix.size());
    if (rest.find('.') == std::string_view::npos) return qwen2_refusal(fmt::format("invalid firered-llm qwen2 tensor suffix '{}'", rest));
    auto split = pack_import::parse_layer_tensor_suffix(rest);
    if (!split) {
        const std::string& text = split.error();
        return qwen2_refusal(fmt::format("invalid numeric layer index in firered-llm qwen2 tensor '{}': {}", name, text.substr(text.rfind(": ") + 2)));
    }
    for (auto [source, pack] : kQwen2LayerSuffixes) {
        if (split->rest == source) return fmt::format("llm.blk.{}.{}", split->layer, pack);
    }
    return unrecognized();
}

GgufPackTensorType qwen2_element_type(const Dims& source, const Dims& dims, std::string_view name, pack_import::ImportQuantization q) {
    using Q = pack_import::ImportQuantization;
    if (source.size() < 2 || name.ends_with(".bias") || name.find("norm") != std::string_view::npos) return GgufPackTensorType::F32;
    if (q == Q::None || source.size() != 2 || !name.ends_with(".weight") || dims[0] % 32 != 0) return GgufPackTensorType::F16;
    if (dims[0] % 256 != 0 || q == Q::Q8_0) return GgufPackTensorType::Q8_0;
    return q == Q::Q3_K ? GgufPackTensorType::Q3_K : GgufPackTensorType::Q4_K;
}

std::expected<FireRedImportedTensor, LocalSourceImportError> convert_qwen2_tensor(const pack_import::MappedSafetensorsFile& file, const pack_import::SafetensorsTensorEntry& t,
                                                                     std::string name, pack_import::ImportQuantization q) {
    Dims dims = t.shape.size() >= 2 && t.name.ends_with(".weight") ? Dims(t.shape.rbegin(), t.shape.rend()) : t.shape;
    auto payload = pack_import::safetensors_tensor_byte_range(file, t);
    if (!payload) return std::unexpected(std::move(payload.error()));
    FireRedImportedTensor out{std::move(name), std::move(dims), {}, GgufPackTensorType::F32};
    out.type = qwen2_element_type(t.shape, out.dims, out.name, q);
    if (out.type == GgufPackTensorType::F16) {
        auto halves = pack_import::decode_safetensors_f16_values(t.name, t.dtype, *payload);
        if (!halves) return std::unexpected(std::move(halves.error()));
        out.bytes.resize(halves->size() * sizeof(std::uint16_t));
        std::memcpy(out.bytes.data(), halves->data(), out.bytes.size());
        return out;
    }
    auto values = pack_import::decode_safetensors_f32_values(t.name, t.dtype, *payload);
    if (!values) return std::unexpected(std::move(values.error()));
    std::uint64_t count = 1;
    for (std::uint64_t d : out.dims) {
        if (__builtin_mul_overflow(count, d, &count)) return qwen2_refusal(fmt::format("tensor '{}' element-count overflow for dims {}", t.name, qwen2_dims_text(out.dims)));
    }
    if (values->size() != count) {
        return qwen2_refusal(fmt::format("firered-llm qwen2 tensor '{}' decoded {} values but expected {} for dims {}", t.name, values->size(), count, qwen2_dims_text(out.dims)));
    }
    if (out.type == GgufPackTensorType::F32) {
        out.bytes.resize(values->size() * sizeof(float));
        std::memcpy(out.bytes.data(), values->data(), out.bytes.size());
        return out;
    }
    if (auto ok = ggml_runtime::quantize_import_tensor(out.type, out.dims, *values, out.bytes); !ok) {
        return qwen2_refusal(fmt::format("firered-llm quantization failed for '{}' -> '{}' ({}): {}", t.name, out.name, ggml_runtime::pack_tensor_type_name(out.type),
                                   ok.error().message));
    }
    return out;
}

}  // namespace

std::expected<pack_import::Qwen2ConfigJson, LocalSourceImportError> read_firered_llm_config(const std::filesystem::path& qwen2_folder) {
    return pack_import::read_checkpoint_json(qwen2_folder / "config.json", pack_import::parse_qwen2_config_json);
}

std::expected<FireRedLlmQwen2Geometry, LocalSourceImportError> check_firered_llm_qwen2_source(const pack_import::SafetensorsTensorTable& merged,
                                                                                            const pack_import::Qwen2ConfigJson& config, std::uint64_t llm_dim) {
    std::map<std::string, Dims, std::less<>> index;
    for (const auto& t : merged.tensors) index[t.name] = t.shape;
    auto require = [&](std::string_view name) -> std::expected<const Dims*, LocalSourceImportError> {
        auto it = index.find(name);
        if (it == index.end()) return qwen2_refusal(fmt::format("firered-llm merged-Qwen2 source is missing tensor '{}'", name));
        return &it->second;
    };
    FireRedLlmQwen2Geometry g;
    while (index.contains(fmt::format("model.layers.{}.self_attn.q_proj.weight", g.n_layers))) ++g.n_layers;
    if (g.n_layers == 0) return qwen2_refusal("firered-llm merged-Qwen2 source has no 'model.layers.N.*' tensors");
    if (config.num_hidden_layers && *config.num_hidden_layers != g.n_layers) {
        return qwen2_refusal(fmt::format("firered-llm qwen2 config.json num_hidden_layers {} != tensor-derived layer count {}", *config.num_hidden_layers, g.n_layers));
    }
    auto embed = require("model.embed_tokens.weight");
    if (!embed) return std::unexpected(embed.error());
    if ((*embed)->size() != 2) return qwen2_refusal("firered-llm model.embed_tokens.weight must be rank 2");
    g.vocab_size = (**embed)[0];
    g.d_model = (**embed)[1];
    if (config.hidden_size && *config.hidden_size != g.d_model) {
        return qwen2_refusal(fmt::format("firered-llm qwen2 config.json hidden_size {} != embed_tokens d_model {}", *config.hidden_size, g.d_model));
    }
    if (g.d_model != llm_dim) return qwen2_refusal(fmt::format("firered-llm qwen2 d_model {} != adapter llm_dim {}", g.d_model, llm_dim));
    auto q = require("model.layers.0.self_attn.q_proj.weight");
    if (!q) return std::unexpected(q.error());
    auto k = require("model.layers.0.self_attn.k_proj.weight");
    if (!k) return std::unexpected(k.error());
    if ((*q)->size() != 2 || (*k)->size() != 2) return qwen2_refusal("firered-llm qwen2 attention projections must be rank 2");
    if (!config.num_attention_heads) return qwen2_refusal("firered-llm qwen2 config.json is missing num_attention_heads");
    if (!config.num_key_value_heads) return qwen2_refusal("firered-llm qwen2 config.json is missing num_key_value_heads");
    g.n_heads = *config.num_attention_heads;
    g.n_kv_heads = *config.num_key_value_heads;
    if (g.n_heads == 0 || g.d_model % g.n_heads != 0) {
        return qwen2_refusal(fmt::format("firered-llm qwen2 d_model {} is not a multiple of num_attention_heads {}", g.d_model, g.n_heads));
    }
    g.head_dim = g.d_model / g.n_heads;
    std::uint64_t kv_width = 0;
    if ((**q)[0] != g.d_model) {
        return qwen2_refusal(fmt::format("firered-llm qwen2 q_proj out-dim {} != num_attention_heads {} * head_dim {}", (**q)[0], g.n_heads, g.head_dim));
    }
    if (__builtin_mul_overflow(g.n_kv_heads, g.head_dim, &kv_width) || (**k)[0] != kv_width) {
        return qwen2_refusal(fmt::format("firered-llm qwen2 k_proj out-dim {} != num_key_value_heads {} * head_dim {}", (**k)[0], g.n_kv_heads, g.head_dim));
    }
    auto gate = require("model.layers.0.mlp.gate_proj.weight");
    if (!gate) return std::unexpected(gate.error());
    if ((*gate)->size() != 2 || (**gate)[1] != g.d_model) return qwen2_refusal("firered-llm qwen2 mlp.gate_proj must be rank 2 with d_model input");
    g.ffn_dim = (**gate)[0];
    if (config.intermediate_size && *config.intermediate_size != g.ffn_dim) {
        return qwen2_refusal(fmt::format("firered-llm qwen2 config.json intermediate_size {} != tensor-derived ffn_dim {}", *config.intermediate_size, g.ffn_dim));
    }
    auto head = require("lm_head.weight");
    if (!head) return std::unexpected(head.error());
    if (**head != Dims{g.vocab_size, g.d_model}) {
        return qwen2_refusal(fmt::format("firered-llm qwen2 lm_head shape {} != expected [{}, {}]", qwen2_dims_text(**head), g.vocab_size, g.d_model));
    }
    if (config.vocab_size && *config.vocab_size != g.vocab_size) {
        return qwen2_refusal(fmt::format("firered-llm qwen2 config.json vocab_size {} != embedding row count {}", *config.vocab_size, g.vocab_size));
    }
    g.max_positions = config.max_position_embeddings.value_or(32768);
    return g;
}

std::expected<std::vector<FireRedImportedTensor>, LocalSourceImportError> map_firered_llm_qwen2_tensors(const pack_import::MappedSafetensorsFile& merged,
                                                                                                       pack_import::ImportQuantization quantization) {
    std::set<std::string, std::less<>> seen;
    std::vector<FireRedImportedTensor> out;
    for (const auto& t : merged.table().tensors) {
        auto name = qwen2_pack_name(t.name);
        if (!name) return std::unexpected(std::move(name.error()));
        if (!seen.insert(*name).second) return qwen2_refusal(fmt::format("firered-llm import mapped duplicate destination tensor '{}'", *name));
        auto tensor = convert_qwen2_tensor(merged, t, std::move(*name), quantization);
        if (!tensor) return std::unexpected(std::move(tensor.error()));
        out.push_back(std::move(*tensor));
    }
    if (out.empty()) return qwen2_refusal("firered-llm import found no tensors in the merged-Qwen2 source");
    return out;
}

}  // namespace vestral::models::firered_llm
