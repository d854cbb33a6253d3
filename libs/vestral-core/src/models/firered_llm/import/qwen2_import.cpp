/*
 * Checks a merged Qwen2 checkpoint against its config.json and the adapter width, then renames and
 * converts its tensors for the pack. The check relies on tensor shapes for most sizes and uses
 * config.json to confirm them, or to supply what shapes cannot show. The mapping turns each source
 * name into a pack name, picks a storage type from shape, name and requested quantization, and
 * fails on the first tensor it cannot place. The check is meant to come first, as the mapping
 * itself does not compare tensors with each other.
 */
#include "models/firered_llm/import/qwen2_import.h"

#include <fmt/format.h>

#include <set>

#include "common/file_io.h"
#include "models/firered_aed/import/source_shapes.h"
#include "models/firered_llm/import/config.h"
#include "pack_import/layer_tensor_suffix.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/tensor_bytes.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::firered_llm {

namespace {

using ggml_runtime::format_dims;
using ggml_runtime::OwnedPackTensor;
using ggml_runtime::GgufPackTensorType;
using pack_import::LocalSourceImportError;
using Dims = std::vector<std::uint64_t>;

std::unexpected<LocalSourceImportError> qwen2_refusal(std::string text) { return std::unexpected(LocalSourceImportError::text(std::move(text))); }

// Tensors that exist once per model and are matched by their full name.
constexpr std::pair<std::string_view, std::string_view> kQwen2WholeNames[] = {
    {"model.embed_tokens.weight", "llm.tok_emb.weight"},
    {"model.norm.weight", "llm.out_norm.weight"},
    {"lm_head.weight", "llm.lm_head.weight"},
};

// Per-layer names, matched after the layer number has been split off. Only the query, key and
// value projections have a bias entry, so a bias on another projection is refused as unrecognized.
constexpr std::pair<std::string_view, std::string_view> kQwen2LayerSuffixes[] = {
    {"input_layernorm.weight", "attn_norm.weight"},       {"self_attn.q_proj.weight", "attn_q.weight"}, {"self_attn.q_proj.bias", "attn_q.bias"},
    {"self_attn.k_proj.weight", "attn_k.weight"},         {"self_attn.k_proj.bias", "attn_k.bias"},     {"self_attn.v_proj.weight", "attn_v.weight"},
    {"self_attn.v_proj.bias", "attn_v.bias"},             {"self_attn.o_proj.weight", "attn_out.weight"}, {"post_attention_layernorm.weight", "ffn_norm.weight"},
    {"mlp.gate_proj.weight", "ffn_gate.weight"},          {"mlp.up_proj.weight", "ffn_up.weight"},      {"mlp.down_proj.weight", "ffn_down.weight"},
};

constexpr std::string_view kQwen2LayerPrefix = "model.layers.";

// Tries the whole names first, then takes a layer name apart. For example
// "model.layers.3.self_attn.q_proj.weight" leaves "3.self_attn.q_proj.weight", which splits into
// layer 3 and a suffix and becomes "llm.blk.3.attn_q.weight".
std::expected<std::string, LocalSourceImportError> qwen2_pack_name(std::string_view name) {
    for (auto [source, pack] : kQwen2WholeNames) {
        if (name == source) return std::string(pack);
    }
    const auto unrecognized = [&] { return qwen2_refusal(fmt::format("firered-llm merged-Qwen2 source has an unrecognized tensor '{}'", name)); };
    if (!name.starts_with(kQwen2LayerPrefix)) return unrecognized();
    const std::string_view rest = name.substr(kQwen2LayerPrefix.size());
    // Without a dot there is no suffix after the layer number, as in "model.layers.5". This gets
    // its own message, separate from a bad number.
    if (rest.find('.') == std::string_view::npos) return qwen2_refusal(fmt::format("invalid firered-llm qwen2 tensor suffix '{}'", rest));
    auto split = pack_import::parse_layer_tensor_suffix(rest);
    if (!split) {
        const std::string& text = split.error();
        // Keeps only the reason after the last ": " of the parser's text, because the message
        // already names the tensor.
        return qwen2_refusal(fmt::format("invalid numeric layer index in firered-llm qwen2 tensor '{}': {}", name, text.substr(text.rfind(": ") + 2)));
    }
    for (auto [source, pack] : kQwen2LayerSuffixes) {
        if (split->rest == source) return fmt::format("llm.blk.{}.{}", split->layer, pack);
    }
    return unrecognized();
}

// Picks the storage type; `source` is the shape as stored and `dims` the pack order, where dims[0]
// is the row length. Quantized rows must divide into whole blocks, 32 values for Q8_0 and 256 for
// the K types, so the requested type is a wish that the row length can overrule. With Q4_K
// requested, a row of 3584 (14 x 256) gets Q4_K, 896 (28 x 32, but 3.5 x 256) gets Q8_0, and 1000
// gets F16.
GgufPackTensorType qwen2_element_type(const Dims& source, const Dims& dims, std::string_view name, pack_import::ImportQuantization q) {
    using Q = pack_import::ImportQuantization;
    // Vectors, biases and norms stay at full precision whatever was requested. The test uses the
    // pack name, where the norm tensors contain "norm".
    if (source.size() < 2 || name.ends_with(".bias") || name.find("norm") != std::string_view::npos) return GgufPackTensorType::F32;
    // The rank is tested before dims[0] is looked at. An import without quantization ends here, so
    // its matrices are stored as F16.
    if (q == Q::None || source.size() != 2 || !name.ends_with(".weight") || dims[0] % 32 != 0) return GgufPackTensorType::F16;
    if (dims[0] % 256 != 0 || q == Q::Q8_0) return GgufPackTensorType::Q8_0;
    return q == Q::Q3_K ? GgufPackTensorType::Q3_K : GgufPackTensorType::Q4_K;
}

std::expected<OwnedPackTensor, LocalSourceImportError> convert_qwen2_tensor(const pack_import::MappedSafetensorsFile& file, const pack_import::SafetensorsTensorEntry& t,
                                                                            std::string name, pack_import::ImportQuantization q) {
    // ggml lists the fastest-varying dimension first, safetensors last. Reversing the shape
    // describes the same bytes without moving them: [152064, 3584] becomes {3584, 152064}.
    Dims dims = t.shape.size() >= 2 && t.name.ends_with(".weight") ? Dims(t.shape.rbegin(), t.shape.rend()) : t.shape;
    OwnedPackTensor out{std::move(name), std::move(dims), {}, GgufPackTensorType::F32};
    // Needs the reversed dims and the pack name, both of which have been moved into `out` by now.
    // The F32 set above is only a placeholder.
    out.type = qwen2_element_type(t.shape, out.dims, out.name, q);
    if (out.type == GgufPackTensorType::F16) {
        auto halves = pack_import::read_safetensors_f16_bytes(file, t);
        if (!halves) return std::unexpected(std::move(halves.error()));
        out.bytes = std::move(*halves);
        return out;
    }
    if (out.type != GgufPackTensorType::F32) {
        // The callback turns a quantizer error into an import error that names both the source and
        // the pack tensor, and the type that was tried.
        auto bytes = pack_import::quantize_entry(file, t, out.type, out.dims, [&](const ggml_runtime::GgufWriteError& error) {
            return qwen2_refusal(fmt::format("firered-llm quantization failed for '{}' -> '{}' ({}): {}", t.name, out.name,
                                             ggml_runtime::pack_tensor_type_name(out.type), error.message))
                .error();
        });
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        out.bytes = std::move(*bytes);
        return out;
    }
    auto values = pack_import::read_safetensors_f32_values(file, t);
    if (!values) return std::unexpected(std::move(values.error()));
    // Starts at 1, so a tensor without dimensions is expected to hold one value.
    std::uint64_t count = 1;
    for (std::uint64_t d : out.dims) {
        // Multiplying with an overflow check keeps a wrapped count from matching the decoded size
        // by chance.
        if (__builtin_mul_overflow(count, d, &count)) return qwen2_refusal(fmt::format("tensor '{}' element-count overflow for dims {}", t.name, format_dims(out.dims)));
    }
    if (values->size() != count) {
        return qwen2_refusal(fmt::format("firered-llm qwen2 tensor '{}' decoded {} values but expected {} for dims {}", t.name, values->size(), count, format_dims(out.dims)));
    }
    out.bytes = pack_import::f32_bytes(*values);
    return out;
}

}  // namespace

// Shared by the folder probe and the import, so both judge the same parse of config.json. Fields
// are optional, and each user decides which ones it requires.
std::expected<pack_import::Qwen2ConfigJson, LocalSourceImportError> read_firered_llm_config(const std::filesystem::path& qwen2_folder) {
    return pack_import::read_checkpoint_json(qwen2_folder / "config.json", pack_import::parse_qwen2_config_json);
}

// Refusals are collected and the code keeps going, so sizes may be 0 after an early problem and
// the divisions below have to allow for that. Where config.json and the tensors both state a size
// they must agree; a size absent from config.json is simply not compared, except for the two head
// counts, which are required.
std::expected<FireRedLlmQwen2Geometry, LocalSourceImportError> check_firered_llm_qwen2_source(const pack_import::SafetensorsTensorTable& merged,
                                                                                            const pack_import::Qwen2ConfigJson& config, std::uint64_t llm_dim) {
    using firered_aed::firered_dim;
    firered_aed::FireRedSourceShapes s(merged.tensors, "firered-llm merged-Qwen2 source");
    FireRedLlmQwen2Geometry g;
    g.n_layers = s.count_layers("model.layers", "self_attn.q_proj.weight");
    s.refuse_if(g.n_layers == 0, [] { return "firered-llm merged-Qwen2 source has no 'model.layers.N.*' tensors"; });
    s.refuse_if(config.num_hidden_layers && *config.num_hidden_layers != g.n_layers, [&] {
        return fmt::format("firered-llm qwen2 config.json num_hidden_layers {} != tensor-derived layer count {}", *config.num_hidden_layers, g.n_layers);
    });
    const Dims embed = s.shape("model.embed_tokens.weight");
    s.refuse_if(embed.size() != 2, [] { return "firered-llm model.embed_tokens.weight must be rank 2"; });
    // The embedding has one row per token and one column per model dimension, so it yields both
    // sizes.
    g.vocab_size = firered_dim(embed, 0);
    g.d_model = firered_dim(embed, 1);
    s.refuse_if(config.hidden_size && *config.hidden_size != g.d_model,
                [&] { return fmt::format("firered-llm qwen2 config.json hidden_size {} != embed_tokens d_model {}", *config.hidden_size, g.d_model); });
    s.refuse_if(g.d_model != llm_dim, [&] { return fmt::format("firered-llm qwen2 d_model {} != adapter llm_dim {}", g.d_model, llm_dim); });
    const Dims q = s.shape("model.layers.0.self_attn.q_proj.weight");
    const Dims k = s.shape("model.layers.0.self_attn.k_proj.weight");
    s.refuse_if(q.size() != 2 || k.size() != 2, [] { return "firered-llm qwen2 attention projections must be rank 2"; });
    s.refuse_if(!config.num_attention_heads, [] { return "firered-llm qwen2 config.json is missing num_attention_heads"; });
    s.refuse_if(!config.num_key_value_heads, [] { return "firered-llm qwen2 config.json is missing num_key_value_heads"; });
    // Head counts come from config.json because the projection shapes show only the product of
    // heads and head_dim. The fallback of 0 covers a missing field, which has been refused just
    // above.
    g.n_heads = config.num_attention_heads.value_or(0);
    g.n_kv_heads = config.num_key_value_heads.value_or(0);
    s.refuse_if(g.n_heads == 0 || g.d_model % g.n_heads != 0,
                [&] { return fmt::format("firered-llm qwen2 d_model {} is not a multiple of num_attention_heads {}", g.d_model, g.n_heads); });
    // A refusal before may leave no heads: nothing is divided by 0 then.
    g.head_dim = g.n_heads == 0 ? 0 : g.d_model / g.n_heads;
    // With 28 heads and a d_model of 3584, head_dim is 128 and the query projection must have 3584
    // outputs. The message reads q[0], which exists once the rank check above has passed.
    s.refuse_if(firered_dim(q, 0) != g.d_model, [&] {
        return fmt::format("firered-llm qwen2 q_proj out-dim {} != num_attention_heads {} * head_dim {}", q[0], g.n_heads, g.head_dim);
    });
    std::uint64_t kv_width = 0;
    // Key heads may be fewer than query heads, each shared by a group of them. With 4 key heads of
    // width 128, k_proj must have 512 outputs.
    s.refuse_if(__builtin_mul_overflow(g.n_kv_heads, g.head_dim, &kv_width) || firered_dim(k, 0) != kv_width, [&] {
        return fmt::format("firered-llm qwen2 k_proj out-dim {} != num_key_value_heads {} * head_dim {}", k[0], g.n_kv_heads, g.head_dim);
    });
    const Dims gate = s.shape("model.layers.0.mlp.gate_proj.weight");
    // The rank test protects gate[1]. The output side is the FFN width, taken from the tensor and
    // only confirmed by config.json.
    s.refuse_if(gate.size() != 2 || gate[1] != g.d_model, [] { return "firered-llm qwen2 mlp.gate_proj must be rank 2 with d_model input"; });
    g.ffn_dim = firered_dim(gate, 0);
    s.refuse_if(config.intermediate_size && *config.intermediate_size != g.ffn_dim, [&] {
        return fmt::format("firered-llm qwen2 config.json intermediate_size {} != tensor-derived ffn_dim {}", *config.intermediate_size, g.ffn_dim);
    });
    const Dims head = s.shape("lm_head.weight");
    // The output head needs a tensor of its own with the same shape as the embedding.
    s.refuse_if(head != Dims{g.vocab_size, g.d_model},
                [&] { return fmt::format("firered-llm qwen2 lm_head shape {} != expected [{}, {}]", format_dims(head), g.vocab_size, g.d_model); });
    s.refuse_if(config.vocab_size && *config.vocab_size != g.vocab_size,
                [&] { return fmt::format("firered-llm qwen2 config.json vocab_size {} != embedding row count {}", *config.vocab_size, g.vocab_size); });
    // The token table is padded to a slot per row: a zero-width embedding holds any row count in
    // no bytes at all.
    s.refuse_if(g.vocab_size > kFireRedLlmMaxVocabulary, [&] {
        return fmt::format("firered-llm qwen2 embedding row count {} exceeds the token table limit {}", g.vocab_size, kFireRedLlmMaxVocabulary);
    });
    // No tensor checked here shows the position limit, so it is taken from config.json as is, with
    // 32768 standing in when the field is absent.
    g.max_positions = config.max_position_embeddings.value_or(32768);
    return std::move(s).result(g);
}

// Converts in file order and returns no partial list: the first unknown name, repeated pack name
// or failed conversion ends the import.
std::expected<std::vector<OwnedPackTensor>, LocalSourceImportError> map_firered_llm_qwen2_tensors(const pack_import::MappedSafetensorsFile& merged,
                                                                                                  pack_import::ImportQuantization quantization) {
    std::set<std::string, std::less<>> seen;
    std::vector<OwnedPackTensor> out;
    for (const auto& t : merged.table().tensors) {
        auto name = qwen2_pack_name(t.name);
        if (!name) return std::unexpected(std::move(name.error()));
        // The name is copied into the set here, because the original is moved into the tensor
        // right after.
        if (!seen.insert(*name).second) return qwen2_refusal(fmt::format("firered-llm import mapped duplicate destination tensor '{}'", *name));
        auto tensor = convert_qwen2_tensor(merged, t, std::move(*name), quantization);
        if (!tensor) return std::unexpected(std::move(tensor.error()));
        out.push_back(std::move(*tensor));
    }
    // An empty but readable file gets through the loop without an error, so it is refused
    // separately.
    if (out.empty()) return qwen2_refusal("firered-llm import found no tensors in the merged-Qwen2 source");
    return out;
}

}  // namespace vestral::models::firered_llm
