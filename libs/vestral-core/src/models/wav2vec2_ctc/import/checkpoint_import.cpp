#include "models/wav2vec2_ctc/import/checkpoint_import.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "arch/builtin_inventory.h"
#include "common/file_io.h"
#include "common/half_float.h"
#include "common/unicode_trim.h"
#include "common/utf8_lossy.h"
#include "json/value.h"
#include "models/wav2vec2_ctc/import/runtime_contract.h"
#include "nn/wav2vec2.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/converter_request_checks.h"
#include "pack_import/imported_pack.h"
#include "pack_import/layer_tensor_suffix.h"
#include "pack_import/safetensors.h"
#include "packs/gguf_write.h"
#include "packs/pack_metadata.h"

namespace vestral::models::wav2vec2_ctc {

namespace {

using ggml_runtime::GgufPackTensorType;
using pack_import::LocalSourceImportError;

// Token ids and sizes beyond this are refused before a table is allocated.
constexpr std::uint64_t kMaxVocabulary = 1'000'000;

using pack_import::import_refusal;

struct Rename {
    std::string_view source, pack;
};

constexpr Rename kFixed[] = {
    {"lm_head.weight", "ctc.head.weight"},
    {"lm_head.bias", "ctc.head.bias"},
    {"wav2vec2.encoder.layer_norm.weight", "enc.norm.weight"},
    {"wav2vec2.encoder.layer_norm.bias", "enc.norm.bias"},
    {"wav2vec2.encoder.pos_conv_embed.conv.bias", "enc.posconv.bias"},
    {"wav2vec2.feature_projection.layer_norm.weight", "enc.fp.norm.weight"},
    {"wav2vec2.feature_projection.layer_norm.bias", "enc.fp.norm.bias"},
    {"wav2vec2.feature_projection.projection.weight", "enc.fp.proj.weight"},
    {"wav2vec2.feature_projection.projection.bias", "enc.fp.proj.bias"},
};

constexpr Rename kExtractor[] = {
    {"conv.weight", "conv.weight"}, {"conv.bias", "conv.bias"}, {"layer_norm.weight", "gn.weight"}, {"layer_norm.bias", "gn.bias"}};

constexpr Rename kLayer[] = {
    {"attention.q_proj.weight", "attn.q.weight"},
    {"attention.q_proj.bias", "attn.q.bias"},
    {"attention.k_proj.weight", "attn.k.weight"},
    {"attention.k_proj.bias", "attn.k.bias"},
    {"attention.v_proj.weight", "attn.v.weight"},
    {"attention.v_proj.bias", "attn.v.bias"},
    {"attention.out_proj.weight", "attn.out.weight"},
    {"attention.out_proj.bias", "attn.out.bias"},
    {"layer_norm.weight", "attn.norm.weight"},
    {"layer_norm.bias", "attn.norm.bias"},
    {"feed_forward.intermediate_dense.weight", "ffn.up.weight"},
    {"feed_forward.intermediate_dense.bias", "ffn.up.bias"},
    {"feed_forward.output_dense.weight", "ffn.down.weight"},
    {"feed_forward.output_dense.bias", "ffn.down.bias"},
    {"final_layer_norm.weight", "final.norm.weight"},
    {"final_layer_norm.bias", "final.norm.bias"},
};

constexpr std::string_view kWeightG = "wav2vec2.encoder.pos_conv_embed.conv.weight_g";
constexpr std::string_view kWeightV = "wav2vec2.encoder.pos_conv_embed.conv.weight_v";

struct Mapped {
    std::string name;
    bool stays_f32 = false;
};

std::expected<std::optional<Mapped>, std::string> map_name(std::string_view canonical) {
    for (const Rename& r : kFixed) {
        if (canonical == r.source) return Mapped{std::string(r.pack), !r.pack.ends_with(".weight") || r.pack.find(".norm.") != std::string_view::npos};
    }
    const std::pair<std::string_view, std::string_view> indexed[] = {{"wav2vec2.feature_extractor.conv_layers.", "enc.fe"},
                                                                     {"wav2vec2.encoder.layers.", "enc.blk"}};
    for (auto [prefix, pack] : indexed) {
        if (!canonical.starts_with(prefix)) continue;
        auto split = pack_import::parse_layer_tensor_suffix(canonical.substr(prefix.size()));
        if (!split) return std::unexpected(std::move(split.error()));
        const std::span<const Rename> table = pack == "enc.fe" ? std::span<const Rename>(kExtractor) : std::span<const Rename>(kLayer);
        for (const Rename& r : table) {
            if (r.source != split->rest) continue;
            std::string name = fmt::format("{}.{}.{}", pack, split->layer, r.pack);
            const bool f32 = name.ends_with(".bias") || name.find(".norm.") != std::string::npos || name.find(".gn.") != std::string::npos;
            return Mapped{std::move(name), f32};
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<unsigned char> f32_bytes(std::span<const float> values) {
    std::vector<unsigned char> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

std::vector<unsigned char> f16_bytes(std::span<const float> values) {
    std::vector<unsigned char> bytes(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint16_t h = ggml_runtime::float_to_half(values[i]);
        std::memcpy(bytes.data() + 2 * i, &h, 2);
    }
    return bytes;
}

struct ImportedTensor {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::vector<unsigned char> bytes;
    GgufPackTensorType type = GgufPackTensorType::F32;
};

struct Converter {
    const pack_import::MappedSafetensorsFile& checkpoint;
    std::set<std::string, std::less<>> seen;
    std::vector<ImportedTensor> out;

    std::expected<std::vector<float>, LocalSourceImportError> values(const pack_import::SafetensorsTensorEntry& t) const {
        auto payload = pack_import::safetensors_tensor_byte_range(checkpoint, t);
        if (!payload) return std::unexpected(payload.error());
        return pack_import::decode_safetensors_f32_values(t.name, t.dtype, *payload);
    }

    const pack_import::SafetensorsTensorEntry* find(std::string_view canonical) const {
        for (const auto& t : checkpoint.table().tensors) {
            if (canonical_wav2vec2_source_name(t.name) == canonical) return &t;
        }
        return nullptr;
    }
};

std::expected<void, LocalSourceImportError> convert_mapped(Converter& c, bool data2vec, pack_import::ImportQuantization quantization) {
    for (const auto& t : c.checkpoint.table().tensors) {
        const std::string canonical = canonical_wav2vec2_source_name(t.name);
        if (canonical == kWeightG || canonical == kWeightV) continue;
        if (data2vec && canonical.find("encoder.pos_conv_embed.layers.") != std::string::npos) continue;
        auto mapped = map_name(canonical);
        if (!mapped) return import_refusal(std::move(mapped.error()));
        if (!*mapped) continue;
        const Mapped& m = **mapped;
        if (!c.seen.insert(m.name).second) return import_refusal(fmt::format("wav2vec2-ctc import mapped duplicate destination tensor '{}'", m.name));
        std::vector<std::uint64_t> dims(t.shape.begin(), t.shape.end());
        if (m.name.ends_with(".weight") && dims.size() >= 2) std::reverse(dims.begin(), dims.end());
        auto v = c.values(t);
        if (!v) return std::unexpected(v.error());
        ImportedTensor tensor{m.name, dims, {}, GgufPackTensorType::F32};
        const bool eligible = !m.stays_f32 && quantization != pack_import::ImportQuantization::None && m.name.ends_with(".weight") && t.shape.size() == 2 &&
                              dims[0] % 32 == 0;
        if (m.stays_f32) {
            tensor.bytes = f32_bytes(*v);
        } else if (eligible) {
            tensor.type = dims[0] % 256 != 0 || m.name.starts_with("enc.") ? GgufPackTensorType::Q8_0 : pack_import::quantized_import_type(quantization);
            auto bytes = ggml_runtime::quantize_to_new_bytes(tensor.type, dims, *v);
            if (!bytes) {
                return import_refusal(fmt::format("wav2vec2-ctc quantization failed for '{}' ({}): {}", m.name, ggml_runtime::pack_tensor_type_name(tensor.type),
                                                  bytes.error().message));
            }
            tensor.bytes = std::move(*bytes);
        } else {
            tensor.type = GgufPackTensorType::F16;
            tensor.bytes = f16_bytes(*v);
        }
        c.out.push_back(std::move(tensor));
    }
    return {};
}

std::expected<void, LocalSourceImportError> convert_folded_positional(Converter& c, const Wav2Vec2ConfigJson& config) {
    const auto* g = c.find(kWeightG);
    if (!g) return import_refusal(fmt::format("wav2vec2-ctc source missing '{}'", kWeightG));
    const auto* v = c.find(kWeightV);
    if (!v) return import_refusal(fmt::format("wav2vec2-ctc source missing '{}'", kWeightV));
    auto gv = c.values(*g);
    if (!gv) return std::unexpected(gv.error());
    auto vv = c.values(*v);
    if (!vv) return std::unexpected(vv.error());
    if (v->shape.size() != 3) return import_refusal(fmt::format("wav2vec2-ctc pos-conv weight_v rank {} != 3", v->shape.size()));
    if (v->shape[0] != config.hidden_size) return import_refusal(fmt::format("wav2vec2-ctc pos-conv out_channels {} != hidden_size {}", v->shape[0], config.hidden_size));
    if (v->shape[2] != config.num_conv_pos_embeddings) {
        return import_refusal(fmt::format("wav2vec2-ctc pos-conv kernel {} != num_conv_pos_embeddings {}", v->shape[2], config.num_conv_pos_embeddings));
    }
    auto folded = nn::normalize_pos_conv_weight(*gv, *vv, v->shape);
    if (!folded) return import_refusal(fmt::format("wav2vec2-ctc pos-conv weight-norm fold failed: {}", folded.error()));
    if (!c.seen.insert("enc.posconv.weight").second) return import_refusal("wav2vec2-ctc import produced a duplicate enc.posconv.weight");
    c.out.push_back({"enc.posconv.weight", {v->shape[2], v->shape[1], v->shape[0]}, f16_bytes(*folded), GgufPackTensorType::F16});
    return {};
}

std::expected<void, LocalSourceImportError> convert_data2vec_positional(Converter& c, const Wav2Vec2ConfigJson& config) {
    std::vector<ImportedTensor> layers;
    for (std::uint64_t k = 0; k < config.num_conv_pos_embeddings; ++k) {
        const std::string weight_name = fmt::format("wav2vec2.encoder.pos_conv_embed.layers.{}.conv.weight", k);
        const auto* w = c.find(weight_name);
        if (!w) return import_refusal(fmt::format("data2vec pos-conv source missing '{}'", weight_name));
        if (w->shape.size() != 3) return import_refusal(fmt::format("data2vec pos-conv '{}' rank {} != 3", weight_name, w->shape.size()));
        auto wv = c.values(*w);
        if (!wv) return std::unexpected(wv.error());
        layers.push_back({fmt::format("enc.posconv.{}.weight", k), {w->shape[2], w->shape[1], w->shape[0]}, f16_bytes(*wv), GgufPackTensorType::F16});
        const std::string bias_name = fmt::format("wav2vec2.encoder.pos_conv_embed.layers.{}.conv.bias", k);
        const auto* b = c.find(bias_name);
        if (!b) return import_refusal(fmt::format("data2vec pos-conv source missing '{}'", bias_name));
        auto bv = c.values(*b);
        if (!bv) return std::unexpected(bv.error());
        layers.push_back({fmt::format("enc.posconv.{}.bias", k), {w->shape[0]}, f32_bytes(*bv), GgufPackTensorType::F32});
    }
    for (auto& t : layers) {
        if (!c.seen.insert(t.name).second) return import_refusal(fmt::format("wav2vec2-ctc import produced a duplicate data2vec pos-conv tensor '{}'", t.name));
        c.out.push_back(std::move(t));
    }
    return {};
}

}  // namespace

bool is_wav2vec2_checkpoint_config(std::string_view config) {
    auto value = json::from_text<json::Value>(config);
    if (!value || !value->as_object()) return false;
    const json::Value* type = value->find("model_type");
    const std::string* text = type ? type->as_string() : nullptr;
    return text && (*text == "wav2vec2" || *text == "hubert" || *text == "data2vec-audio");
}

std::string canonical_wav2vec2_source_name(std::string_view name) {
    if (name.starts_with("wav2vec2.")) return std::string(name);
    if (name.starts_with("hubert.")) return "wav2vec2." + std::string(name.substr(7));
    if (name.starts_with("data2vec_audio.")) return "wav2vec2." + std::string(name.substr(15));
    return std::string(name);
}

std::expected<std::filesystem::path, LocalSourceImportError> convert_local_wav2vec2_ctc_source_to_runtime_pack(const pack_import::LocalSourceConverterRequest& r) {
    if (auto ok = pack_import::check_pack_output_extension(r.output_path); !ok) return std::unexpected(ok.error());
    auto config = pack_import::read_checkpoint_json<Wav2Vec2ConfigJson>(r.source_root / "config.json");
    if (!config) return std::unexpected(config.error());
    auto vocab = pack_import::read_checkpoint_json<std::map<std::string, std::uint64_t>>(r.source_root / "vocab.json");
    if (!vocab) return std::unexpected(vocab.error());
    auto checkpoint = pack_import::open_mapped_safetensors_at(r.source_root / "model.safetensors");
    if (!checkpoint) return std::unexpected(checkpoint.error());
    const Wav2Vec2ConfigJson& c = *config;
    if (c.vocab_size > kMaxVocabulary) return import_refusal(fmt::format("wav2vec2-ctc vocab_size {} exceeds the token table limit {}", c.vocab_size, kMaxVocabulary));
    for (const auto& [text, id] : *vocab) {
        if (id > std::numeric_limits<std::uint32_t>::max()) return import_refusal(fmt::format("wav2vec2-ctc token id {} of '{}': value does not fit target u32", id, text));
    }
    std::vector<std::string> tokens(c.vocab_size);
    std::vector<bool> filled(c.vocab_size);
    for (const auto& [text, id] : *vocab) {  // byte order of the texts: the last one of an id wins
        if (id < c.vocab_size) tokens[id] = text, filled[id] = true;
    }
    for (std::uint64_t i = 0; i < c.vocab_size; ++i) {
        if (!filled[i]) return import_refusal(fmt::format("wav2vec2-ctc tokenizer is missing token for id {}", i));
    }

    Converter converter{*checkpoint, {}, {}};
    const bool data2vec = c.data2vec();
    if (auto ok = convert_mapped(converter, data2vec, r.quantization); !ok) return std::unexpected(ok.error());
    if (auto ok = data2vec ? convert_data2vec_positional(converter, c) : convert_folded_positional(converter, c); !ok) return std::unexpected(ok.error());

    ggml_runtime::PackMetadataMap m;
    const std::optional<std::string_view> variant =
        r.variant && !trim_unicode_whitespace(*r.variant).empty() ? std::optional<std::string_view>(trim_unicode_whitespace(*r.variant)) : std::nullopt;
    ggml_runtime::put_pack_metadata_string(m, "vestral.model.id", pack_import::format_import_source_name(r.package_id, variant));
    const std::uint64_t heads = c.num_attention_heads == 0 ? 1 : c.num_attention_heads;
    const std::pair<const char*, std::uint64_t> values[] = {
        {"wav2vec2.n_layers", c.num_hidden_layers},
        {"wav2vec2.hidden_size", c.hidden_size},
        {"wav2vec2.n_heads", c.num_attention_heads},
        {"wav2vec2.head_dim", c.hidden_size / heads},
        {"wav2vec2.ffn_dim", c.intermediate_size},
        {"wav2vec2.vocab_size", c.vocab_size},
        {"wav2vec2.num_conv_pos_embeddings", data2vec ? c.conv_pos_kernel_size : c.num_conv_pos_embeddings},
        {"wav2vec2.pos_conv_depth", data2vec ? c.num_conv_pos_embeddings : 1},
        {"wav2vec2.num_conv_pos_embedding_groups", c.num_conv_pos_embedding_groups},
        {"ctc.blank_token_id", c.pad_token_id},
        {"wav2vec2.do_stable_layer_norm", c.do_stable_layer_norm && !data2vec ? 1 : 0},
        {"wav2vec2.conv_bias", c.conv_bias ? 1 : 0},
    };
    for (auto [key, value] : values) {
        // A value cut to 32 bits would change meaning.
        if (value > std::numeric_limits<std::uint32_t>::max()) return import_refusal(fmt::format("wav2vec2-ctc {} {}: value does not fit target u32", key, value));
        ggml_runtime::put_pack_metadata_u32(m, key, static_cast<std::uint32_t>(value));
    }
    ggml_runtime::put_pack_metadata_string(m, "wav2vec2.feat_extract_norm", c.feat_extract_norm);
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", std::move(tokens));
    ggml_runtime::put_pack_metadata_string(m, "vestral.source.name", r.source_name);
    ggml_runtime::put_pack_metadata_string(m, "vestral.source.revision", r.source_revision);
    ggml_runtime::put_pack_metadata_string(m, "vestral.license.name", r.license_name);
    ggml_runtime::put_pack_metadata_string(m, "vestral.license.source", r.license_source);
    std::vector<ggml_runtime::GgufPackTensor> pack_tensors;
    for (const ImportedTensor& t : converter.out) pack_tensors.push_back({t.name, t.dims, t.bytes, t.type});
    auto written = pack_import::write_imported_pack(r.output_path, pack_import::BuiltinArchitecture{"wav2vec2-ctc"}, m, pack_tensors,
                                                    arch::builtin_inventory());
    if (!written) return import_refusal(fmt::format("wav2vec2-ctc GGUF writer failed for '{}': {}", utf8_lossy_path(r.output_path), written.error().message));
    // The written pack must be one the runtime accepts; a refused one is not left behind.
    if (auto problem = check_wav2vec2_ctc_runtime_contract(*written)) {
        std::error_code ec;
        std::filesystem::remove(r.output_path, ec);
        return import_refusal(fmt::format("wav2vec2-ctc GGUF writer failed for '{}': {}", utf8_lossy_path(r.output_path), *problem));
    }
    return r.output_path;
}

}  // namespace vestral::models::wav2vec2_ctc
