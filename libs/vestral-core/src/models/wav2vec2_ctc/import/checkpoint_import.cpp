/*
 * Turns a checkpoint folder (config.json, vocab.json, model.safetensors) into a runtime pack. The
 * last function drives the work: it reads and checks the JSON, then passes one Converter through
 * the mapped-tensor pass and one of two positional passes, which append to its shared output list
 * and record each destination name so that none is written twice. Source names are first brought
 * to the "wav2vec2." spelling, so one set of tables serves three prefixes, and are turned back for
 * refusals. The result is compared with what the runtime will ask for before writing, and the
 * written pack is checked once more.
 */
#include "models/wav2vec2_ctc/import/checkpoint_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "common/first_failure.h"
#include "arch/builtin_inventory.h"
#include "common/file_io.h"
#include "common/half_float.h"
#include "common/unicode_trim.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "json/value.h"
#include "models/wav2vec2_ctc/import/runtime_contract.h"
#include "nn/wav2vec2.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/converter_request_checks.h"
#include "pack_import/imported_pack.h"
#include "pack_import/layer_tensor_suffix.h"
#include "pack_import/safetensors.h"
#include "pack_import/tensor_bytes.h"
#include "packs/gguf_tensor_index.h"
#include "packs/gguf_write.h"
#include "packs/owned_pack_tensor.h"
#include "packs/pack_metadata.h"
#include "registry/runtime_contracts.h"

namespace vestral::models::wav2vec2_ctc {

namespace {

using ggml_runtime::GgufPackTensorType;
using ggml_runtime::OwnedPackTensor;
using pack_import::LocalSourceImportError;

using pack_import::import_refusal;
using pack_import::import_write_refusal;

// One row of a name table. Both views borrow their text, so a row must point at strings that
// outlive the table.
struct Rename {
    std::string_view source, pack;
};

// Whole names, matched exactly and read both ways: map_name goes from source to pack,
// checkpoint_name_of from pack to source. The lm_head rows carry no model prefix, so code that
// swaps prefixes has to leave them alone.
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

// What follows the layer index in an extractor tensor's name. The pack says "gn" for this norm
// whichever feat_extract_norm the checkpoint has, and map_name looks for ".gn." to keep it in f32.
constexpr Rename kExtractor[] = {
    {"conv.weight", "conv.weight"}, {"conv.bias", "conv.bias"}, {"layer_norm.weight", "gn.weight"}, {"layer_norm.bias", "gn.bias"}};

// A layer's published names (their leading dot dropped) beside the pack's suffixes, in one order.
const std::array<Rename, 16> kLayer = [] {
    std::array<Rename, 16> out{};
    const auto suffixes = registry::wav2vec2_layer_tensor_suffixes();
    // Rows pair up by index alone. Reordering one of the two lists would send weights to the wrong
    // pack tensor, and the later shape check would not notice a swap between tensors of equal
    // shape.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {std::string_view(nn::kWav2Vec2LayerTensorNames[i]).substr(1), suffixes[i].suffix};
    return out;
}();

// The positional kernel's weight norm: as weight_g and weight_v, or as the parametrization that
// current training libraries save (original0 the magnitude, original1 the direction).
struct WeightNormNames {
    std::string_view g, v;
};
// The order matters: refusals take entry 0 as the plain spelling and entry 1 as the parametrized
// one.
constexpr WeightNormNames kWeightNormSpellings[] = {
    {"wav2vec2.encoder.pos_conv_embed.conv.weight_g", "wav2vec2.encoder.pos_conv_embed.conv.weight_v"},
    {"wav2vec2.encoder.pos_conv_embed.conv.parametrizations.weight.original0", "wav2vec2.encoder.pos_conv_embed.conv.parametrizations.weight.original1"},
};

bool is_weight_norm_name(std::string_view canonical) {
    return std::ranges::any_of(kWeightNormSpellings, [&](const WeightNormNames& n) { return canonical == n.g || canonical == n.v; });
}

// The prefix under which the checkpoint names its encoder: "wav2vec2.", "hubert." or "data2vec_audio.".
std::string_view checkpoint_prefix(const Wav2Vec2ConfigJson& config) {
    if (config.model_type == "hubert") return "hubert.";
    if (config.data2vec()) return "data2vec_audio.";
    return "wav2vec2.";
}

// A refusal of config.json's value under its own key.
std::unexpected<LocalSourceImportError> config_refusal(std::string_view key, std::uint64_t value, std::string_view why) {
    return import_refusal(fmt::format("wav2vec2-ctc checkpoint config.json \"{}\": {} {}", key, value, why));
}


// Where a source tensor goes in the pack. stays_f32 marks biases and norm weights, which are
// neither halved to f16 nor quantized.
struct Mapped {
    std::string name;
    bool stays_f32 = false;
};

// Gives one of three answers: a destination, an empty optional for a tensor that has no place in
// the pack, or an error when the layer part of an indexed name cannot be parsed. The caller skips
// the second and refuses the import on the third.
std::expected<std::optional<Mapped>, std::string> map_name(std::string_view canonical) {
    for (const Rename& r : kFixed) {
        // For example "enc.fp.norm.weight" and "ctc.head.bias" stay f32, while
        // "enc.fp.proj.weight" may be stored smaller.
        if (canonical == r.source) return Mapped{std::string(r.pack), !r.pack.ends_with(".weight") || r.pack.find(".norm.") != std::string_view::npos};
    }
    const std::pair<std::string_view, std::string_view> indexed[] = {{"wav2vec2.feature_extractor.conv_layers.", "enc.fe"},
                                                                     {"wav2vec2.encoder.layers.", "enc.blk"}};
    for (auto [prefix, pack] : indexed) {
        if (!canonical.starts_with(prefix)) continue;
        // Splits the remainder into layer index and tensor name:
        // "wav2vec2.feature_extractor.conv_layers.0.layer_norm.weight" leaves
        // "0.layer_norm.weight", which becomes "enc.fe.0.gn.weight".
        auto split = pack_import::parse_layer_tensor_suffix(canonical.substr(prefix.size()));
        if (!split) return std::unexpected(std::move(split.error()));
        const std::span<const Rename> table = pack == "enc.fe" ? std::span<const Rename>(kExtractor) : std::span<const Rename>(kLayer);
        for (const Rename& r : table) {
            if (r.source != split->rest) continue;
            std::string name = fmt::format("{}.{}.{}", pack, split->layer, r.pack);
            // Has to be worked out before the name is moved into the result on the next line.
            const bool f32 = name.ends_with(".bias") || name.find(".norm.") != std::string::npos || name.find(".gn.") != std::string::npos;
            return Mapped{std::move(name), f32};
        }
        // The two prefixes exclude each other, so a name that matched one and found no row has no
        // destination.
        return std::nullopt;
    }
    return std::nullopt;
}

// The checkpoint's own name of a pack tensor (under the checkpoint's prefix), for a refusal that
// finds it missing.
std::string checkpoint_name_of(std::string_view pack, std::string_view prefix) {
    // Cuts the length of "wav2vec2." without looking, so it may only be given names that start
    // with it. With prefix "hubert.", "wav2vec2.encoder.layer_norm.weight" becomes
    // "hubert.encoder.layer_norm.weight".
    const auto own = [&](std::string_view canonical) { return std::string(prefix) + std::string(canonical.substr(std::string_view("wav2vec2.").size())); };
    for (const Rename& r : kFixed) {
        if (pack == r.pack) return r.source.starts_with("wav2vec2.") ? own(r.source) : std::string(r.source);
    }
    // This pack tensor is folded from two source tensors, so no table row leads back to it; the
    // direction tensor of the plain spelling stands for both.
    if (pack == "enc.posconv.weight") return own(kWeightNormSpellings[0].v);
    const std::tuple<std::string_view, std::string_view, std::span<const Rename>> indexed[] = {
        {"enc.fe.", "wav2vec2.feature_extractor.conv_layers.", kExtractor}, {"enc.blk.", "wav2vec2.encoder.layers.", kLayer}};
    for (auto [pack_prefix, source_prefix, table] : indexed) {
        if (!pack.starts_with(pack_prefix)) continue;
        const std::string_view rest = pack.substr(pack_prefix.size());
        // The first dot ends the layer index: "enc.fe.0.gn.bias" leaves "0.gn.bias", whose
        // "gn.bias" finds the "layer_norm.bias" row of layer 0.
        const auto dot = rest.find('.');
        for (const Rename& r : table) {
            if (dot != std::string_view::npos && rest.substr(dot + 1) == r.pack) return own(fmt::format("{}{}.{}", source_prefix, rest.substr(0, dot), r.source));
        }
    }
    // Has to come after the single-kernel cases above: "enc.posconv.weight" and "enc.posconv.bias"
    // share this prefix but have no layer index to split off.
    if (pack.starts_with("enc.posconv.")) {  // data2vec's layers: enc.posconv.{k}.weight / .bias
        const std::string_view rest = pack.substr(std::string_view("enc.posconv.").size());
        const auto dot = rest.find('.');
        return own(fmt::format("wav2vec2.encoder.pos_conv_embed.layers.{}.conv.{}", rest.substr(0, dot), rest.substr(dot + 1)));
    }
    // A name no table knows is quoted as the pack spells it, so a refusal still names something.
    return std::string(pack);
}

using pack_import::f32_bytes;
using pack_import::f16_bytes;

// "hubert." and "data2vec_audio." read as "wav2vec2."; other names are kept.
std::string canonical_wav2vec2_source_name(std::string_view name) {
    if (name.starts_with("wav2vec2.")) return std::string(name);
    // 7 here and 15 below are the prefix lengths with their dot, so "hubert.encoder.layers.0.x"
    // becomes "wav2vec2.encoder.layers.0.x".
    if (name.starts_with("hubert.")) return "wav2vec2." + std::string(name.substr(7));
    if (name.starts_with("data2vec_audio.")) return "wav2vec2." + std::string(name.substr(15));
    return std::string(name);
}

// State shared by the conversion passes. It refers to the mapped checkpoint without owning it, so
// the checkpoint must outlive it. A pass adds a name to seen before it appends the tensor to out,
// which keeps the names in out unique.
struct Converter {
    const pack_import::MappedSafetensorsFile& checkpoint;
    std::string_view prefix;  // the checkpoint's own, for the names its refusals quote
    std::set<std::string, std::less<>> seen;
    std::vector<OwnedPackTensor> out;

    // The reverse of canonical_wav2vec2_source_name for this checkpoint. Names outside the
    // encoder, such as "lm_head.weight", come back unchanged.
    std::string own_name(std::string_view canonical) const {
        constexpr std::string_view kCanonical = "wav2vec2.";
        if (!canonical.starts_with(kCanonical)) return std::string(canonical);
        return std::string(prefix) + std::string(canonical.substr(kCanonical.size()));
    }

    std::expected<std::vector<float>, LocalSourceImportError> values(const pack_import::SafetensorsTensorEntry& t) const {
        return pack_import::read_safetensors_f32_values(checkpoint, t);
    }

    // Scans the whole table and compares canonical names, so callers ask for the "wav2vec2."
    // spelling whatever the checkpoint uses. The first match wins; null means there is none.
    const pack_import::SafetensorsTensorEntry* find(std::string_view canonical) const {
        for (const auto& t : checkpoint.table().tensors) {
            if (canonical_wav2vec2_source_name(t.name) == canonical) return &t;
        }
        return nullptr;
    }
};

// Converts each tensor that has a one-to-one destination, in the checkpoint's order. Tensors
// without a destination are dropped silently here; one the runtime needs is reported later by
// check_converted_tensors.
std::expected<void, LocalSourceImportError> convert_mapped(Converter& c, bool data2vec, pack_import::ImportQuantization quantization) {
    for (const auto& t : c.checkpoint.table().tensors) {
        const std::string canonical = canonical_wav2vec2_source_name(t.name);
        // Magnitude and direction are no use apart; convert_folded_positional joins them into one
        // kernel.
        if (is_weight_norm_name(canonical)) continue;
        if (data2vec && canonical.find("encoder.pos_conv_embed.layers.") != std::string::npos) continue;
        auto mapped = map_name(canonical);
        if (!mapped) return import_refusal(std::move(mapped.error()));
        if (!*mapped) continue;
        const Mapped& m = **mapped;
        // Two source names can share a destination, for instance when a file holds the same tensor
        // under both "hubert." and "wav2vec2.".
        if (!c.seen.insert(m.name).second) return import_refusal(fmt::format("wav2vec2-ctc import mapped duplicate destination tensor '{}'", m.name));
        std::vector<std::uint64_t> dims(t.shape.begin(), t.shape.end());
        // Safetensors lists the outermost dimension first and the pack the innermost. Only the
        // list is turned round, the values keep their order: a {32, 1024} matrix is written as
        // {1024, 32}.
        if (m.name.ends_with(".weight") && dims.size() >= 2) std::reverse(dims.begin(), dims.end());
        OwnedPackTensor tensor{m.name, dims, {}, GgufPackTensorType::F32};
        // Relies on the reversal above, after which dims[0] is the row length; Q8_0 packs rows in
        // blocks of 32 values, so other lengths go to f16. The rank test stands before dims[0]
        // because a scalar has no dimensions to index.
        const bool eligible = !m.stays_f32 && quantization != pack_import::ImportQuantization::None && m.name.ends_with(".weight") && t.shape.size() == 2 &&
                              dims[0] % 32 == 0;
        if (eligible) {
            // Encoder weights get Q8_0 whatever was asked for, so only "ctc.head.weight" can take
            // the requested type, and then only if its rows are a multiple of 256. A head with
            // rows of 1024 takes it; one with rows of 800 passes the test for 32, leaves 32 over
            // 256, and gets Q8_0.
            tensor.type = dims[0] % 256 != 0 || m.name.starts_with("enc.") ? GgufPackTensorType::Q8_0 : pack_import::quantized_import_type(quantization);
            auto bytes = pack_import::quantized_entry_bytes("wav2vec2-ctc", m.name, {}, c.checkpoint, t, tensor.type, dims);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            tensor.bytes = std::move(*bytes);
        } else {
            auto v = c.values(t);
            if (!v) return std::unexpected(v.error());
            // The tensor starts out as f32, so its type changes only for weights allowed to
            // shrink; type and bytes must follow the same flag.
            if (!m.stays_f32) tensor.type = GgufPackTensorType::F16;
            tensor.bytes = m.stays_f32 ? f32_bytes(*v) : f16_bytes(*v);
        }
        c.out.push_back(std::move(tensor));
    }
    return {};
}

// Replaces the weight-norm pair of the single positional convolution with one plain kernel. Its
// bias is an ordinary tensor and arrives through convert_mapped.
std::expected<void, LocalSourceImportError> convert_folded_positional(Converter& c, const Wav2Vec2ConfigJson& config) {
    const WeightNormNames* spelling = nullptr;
    for (const WeightNormNames& names : kWeightNormSpellings) {
        // One half is enough to settle on a spelling, so an incomplete pair reaches the refusals
        // below that name the absent half. Both spellings together are refused, as nothing says
        // which one holds the trained kernel.
        if (!c.find(names.g) && !c.find(names.v)) continue;
        if (spelling) {
            return import_refusal(fmt::format("wav2vec2-ctc checkpoint holds the positional convolution's weight norm twice, as '{}' and as '{}'", c.own_name(spelling->g),
                                              c.own_name(names.g)));
        }
        spelling = &names;
    }
    if (!spelling) {
        const WeightNormNames& plain = kWeightNormSpellings[0];
        const WeightNormNames& parametrized = kWeightNormSpellings[1];
        return import_refusal(fmt::format("wav2vec2-ctc checkpoint holds neither '{}' and '{}' nor '{}' and '{}'", c.own_name(plain.g), c.own_name(plain.v),
                                          c.own_name(parametrized.g), c.own_name(parametrized.v)));
    }
    const auto* g = c.find(spelling->g);
    if (!g) return import_refusal(fmt::format("wav2vec2-ctc checkpoint holds '{}' but not '{}'", c.own_name(spelling->v), c.own_name(spelling->g)));
    const auto* v = c.find(spelling->v);
    if (!v) return import_refusal(fmt::format("wav2vec2-ctc checkpoint holds '{}' but not '{}'", c.own_name(spelling->g), c.own_name(spelling->v)));
    // The rank is settled first because the lines below index the shape, which runs output
    // channels, channels per group, kernel width.
    if (v->shape.size() != 3) return import_refusal(fmt::format("wav2vec2-ctc pos-conv weight_v rank {} != 3", v->shape.size()));
    if (v->shape[0] != config.hidden_size) {
        return import_refusal(fmt::format("wav2vec2-ctc pos-conv out_channels {} != hidden_size {}", v->shape[0], config.hidden_size));
    }
    if (v->shape[2] != config.num_conv_pos_embeddings) {
        return import_refusal(fmt::format("wav2vec2-ctc pos-conv kernel {} != num_conv_pos_embeddings {}", v->shape[2], config.num_conv_pos_embeddings));
    }
    FirstFailure<LocalSourceImportError> read;
    const auto gv = read.take([&] { return c.values(*g); });
    const auto vv = read.take([&] { return c.values(*v); });
    if (!read) return std::move(read).failure();
    auto folded = nn::normalize_pos_conv_weight(gv, vv, v->shape);
    if (!folded) return import_refusal(std::move(folded.error()));
    if (!c.seen.insert("enc.posconv.weight").second) return import_refusal("wav2vec2-ctc import produced a duplicate enc.posconv.weight");
    // Dimensions are reversed as in convert_mapped. The kernel is f16 whatever quantization was
    // requested.
    c.out.push_back({"enc.posconv.weight", {v->shape[2], v->shape[1], v->shape[0]}, f16_bytes(*folded), GgufPackTensorType::F16});
    return {};
}

// In data2vec num_conv_pos_embeddings counts stacked convolutions and is not a kernel width. A
// value of 5 reads layers 0 to 4 and yields ten tensors, a weight and a bias for each.
std::expected<void, LocalSourceImportError> convert_data2vec_positional(Converter& c, const Wav2Vec2ConfigJson& config) {
    // Gathered apart and handed over only after every layer was read, so a layer missing halfway
    // adds nothing to the converter.
    std::vector<OwnedPackTensor> layers;
    for (std::uint64_t k = 0; k < config.num_conv_pos_embeddings; ++k) {
        const std::string weight_name = fmt::format("wav2vec2.encoder.pos_conv_embed.layers.{}.conv.weight", k);
        const auto* w = c.find(weight_name);
        if (!w) return import_refusal(fmt::format("data2vec pos-conv source missing '{}'", c.own_name(weight_name)));
        if (w->shape.size() != 3) return import_refusal(fmt::format("data2vec pos-conv '{}' rank {} != 3", c.own_name(weight_name), w->shape.size()));
        auto wv = c.values(*w);
        if (!wv) return std::unexpected(wv.error());
        layers.push_back({fmt::format("enc.posconv.{}.weight", k), {w->shape[2], w->shape[1], w->shape[0]}, f16_bytes(*wv), GgufPackTensorType::F16});
        const std::string bias_name = fmt::format("wav2vec2.encoder.pos_conv_embed.layers.{}.conv.bias", k);
        const auto* b = c.find(bias_name);
        if (!b) return import_refusal(fmt::format("data2vec pos-conv source missing '{}'", c.own_name(bias_name)));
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

// Every tensor the runtime will ask of the pack, in the shape the checkpoint's geometry gives it:
// a refusal names the checkpoint's tensor and its shape as the checkpoint stores it.
std::expected<void, LocalSourceImportError> check_converted_tensors(const Converter& c, const ggml_runtime::PackMetadataMap& m) {
    // Reads the metadata with the runtime's own parser, so the list of required tensors follows
    // from the values the pack will carry, and metadata that parser refuses stops the import
    // before a file is written.
    auto config = parse_wav2vec2_ctc_runtime_config(ggml_runtime::pack_metadata_as_read(m));
    if (!config) return import_refusal(fmt::format("wav2vec2-ctc import gave its pack metadata the runtime refuses: {}", config.error().to_string()));
    // Undoes the reversal for messages: pack dimensions {1024, 32} are shown as 32 by 1024. It
    // works on its own copy, so the tensor keeps its dimensions.
    auto stored = [](std::vector<std::uint64_t> dims) {
        if (dims.size() >= 2) std::reverse(dims.begin(), dims.end());
        return ggml_runtime::format_dims(dims);
    };
    // Goes through what is required and not through what was converted, so an extra converted
    // tensor raises no objection.
    for (const RequiredTensor& t : wav2vec2_required_tensors(*config)) {
        const auto it = std::ranges::find(c.out, t.name, &OwnedPackTensor::name);
        const std::string source = checkpoint_name_of(t.name, c.prefix);
        if (it == c.out.end()) return import_refusal(fmt::format("wav2vec2-ctc checkpoint is missing '{}'", source));
        if (it->dims != t.dims) {
            return import_refusal(fmt::format("wav2vec2-ctc checkpoint tensor '{}' has shape {}, its config.json geometry needs {}", source, stored(it->dims),
                                              stored(t.dims)));
        }
    }
    return {};
}

}  // namespace

// The geometry the runtime contract asks of a pack, checked on the checkpoint before anything is
// converted, so that a refusal names what the user can see.
std::expected<void, LocalSourceImportError> check_wav2vec2_config_geometry(const Wav2Vec2ConfigJson& c) {
    const bool data2vec = c.data2vec();
    // conv_pos_kernel_size means something for data2vec only; other models put 1 here and pass.
    // The table order decides which of several zero values is reported.
    const std::pair<std::string_view, std::uint64_t> positive[] = {
        {"num_hidden_layers", c.num_hidden_layers},   {"hidden_size", c.hidden_size},
        {"num_attention_heads", c.num_attention_heads}, {"intermediate_size", c.intermediate_size},
        {"vocab_size", c.vocab_size},                  {"num_conv_pos_embeddings", c.num_conv_pos_embeddings},
        {"num_conv_pos_embedding_groups", c.num_conv_pos_embedding_groups}, {"conv_pos_kernel_size", data2vec ? c.conv_pos_kernel_size : 1},
    };
    // Has to run before the remainder tests below, which would otherwise divide by zero.
    for (auto [key, value] : positive) {
        if (value == 0) return config_refusal(key, value, "must be greater than 0");
    }
    // Also bounds the token tables, which the converter sizes by vocab_size.
    if (c.vocab_size > decoding::kMaxGgufBpeTokens) return config_refusal("vocab_size", c.vocab_size, fmt::format("exceeds the token table limit {}", decoding::kMaxGgufBpeTokens));
    // A hidden size of 768 with 12 heads gives 64 for each; with 10 heads 8 are left over and the
    // import is refused.
    if (c.hidden_size % c.num_attention_heads != 0) return config_refusal("num_attention_heads", c.num_attention_heads, fmt::format("does not divide hidden_size {}", c.hidden_size));
    if (c.hidden_size % c.num_conv_pos_embedding_groups != 0) {
        return config_refusal("num_conv_pos_embedding_groups", c.num_conv_pos_embedding_groups, fmt::format("does not divide hidden_size {}", c.hidden_size));
    }
    // The pad token becomes the pack's CTC blank, so it has to be one of the head's outputs: with
    // 32 tokens the highest accepted id is 31.
    if (c.pad_token_id >= c.vocab_size) return config_refusal("pad_token_id", c.pad_token_id, fmt::format("is not below vocab_size {}", c.vocab_size));
    // The runtime crops the one positional convolution's extra frame, which only an even width makes.
    if (!data2vec && c.num_conv_pos_embeddings % 2 != 0) {
        return config_refusal("num_conv_pos_embeddings", c.num_conv_pos_embeddings, "is odd: this engine's positional convolution takes an even width");
    }
    if (auto norm = parse_feat_extract_norm(c.feat_extract_norm); !norm) {
        return import_refusal(fmt::format("wav2vec2-ctc checkpoint config.json \"feat_extract_norm\": \"{}\" is neither \"group\" nor \"layer\"", c.feat_extract_norm));
    }
    return {};
}


// Answers false, with no error, for text that is not JSON, is not an object, or has a missing or
// non-string model_type. The type is spelled "data2vec-audio" with a hyphen, unlike the tensor
// prefix "data2vec_audio.".
bool is_wav2vec2_checkpoint_config(std::string_view config) {
    auto value = json::from_text<json::Value>(config);
    if (!value || !value->as_object()) return false;
    const json::Value* type = value->find("model_type");
    const std::string* text = type ? type->as_string() : nullptr;
    return text && (*text == "wav2vec2" || *text == "hubert" || *text == "data2vec-audio");
}

// Cheap checks come first: output name, JSON files, geometry and vocabulary are settled before a
// tensor is converted, and the output file is written only after the converted set has been
// compared with the runtime's needs. On success it returns the output path.
std::expected<std::filesystem::path, LocalSourceImportError> convert_local_wav2vec2_ctc_source_to_runtime_pack(const pack_import::LocalSourceConverterRequest& r) {
    FirstFailure<LocalSourceImportError> run;
    run.take([&] { return pack_import::check_pack_output_extension(r.output_path); });
    const auto c = run.take([&] { return pack_import::read_checkpoint_json<Wav2Vec2ConfigJson>(r.source_root / "config.json"); });
    const auto vocab = run.take([&] { return pack_import::read_checkpoint_json<std::map<std::string, std::uint64_t>>(r.source_root / "vocab.json"); });
    std::optional<pack_import::MappedSafetensorsFile> checkpoint;
    // Kept in this function's scope because the converter refers to it until the last tensor is
    // read.
    run.put(checkpoint, [&] { return pack_import::open_mapped_safetensors_at(r.source_root / "model.safetensors"); });
    run.take([&] { return check_wav2vec2_config_geometry(c); });
    if (!run) return std::move(run).failure();
    // Without a preprocessor_config.json the waveform is normalised, as the feature extractor does by default.
    Wav2Vec2PreprocessorJson preprocessor;
    const std::filesystem::path preprocessor_path = r.source_root / "preprocessor_config.json";
    // The error_code form does not throw: a path that cannot be examined counts as absent and the
    // defaults apply. A file that is there but cannot be read or parsed refuses the import.
    if (std::error_code ec; std::filesystem::exists(preprocessor_path, ec)) {
        auto read = pack_import::read_checkpoint_json<Wav2Vec2PreprocessorJson>(preprocessor_path);
        if (!read) return std::unexpected(read.error());
        preprocessor = *read;
    }
    for (const auto& [text, id] : vocab) {
        if (id > std::numeric_limits<std::uint32_t>::max()) return import_refusal(fmt::format("wav2vec2-ctc checkpoint vocab.json \"{}\": {} does not fit 32 bits", text, id));
    }
    std::vector<std::string> tokens(c.vocab_size);
    std::vector<bool> filled(c.vocab_size);
    for (const auto& [text, id] : vocab) {  // byte order of the texts: the last one of an id wins
        // The condition guards both assignments, which the comma joins. Ids past the head's
        // outputs are left out: with vocab_size 32, an entry with id 32 is ignored.
        if (id < c.vocab_size) tokens[id] = text, filled[id] = true;
    }
    for (std::uint64_t i = 0; i < c.vocab_size; ++i) {
        // Each output of the head needs a text. A separate flag records this, so a token whose
        // text is empty still counts as given.
        if (!filled[i]) return import_refusal(fmt::format("wav2vec2-ctc tokenizer is missing token for id {}", i));
    }

    Converter converter{*checkpoint, checkpoint_prefix(c), {}, {}};
    const bool data2vec = c.data2vec();
    FirstFailure<LocalSourceImportError> converted;
    converted.take([&] { return convert_mapped(converter, data2vec, r.quantization); });
    // The two ways of storing positions exclude each other, and model_type alone picks between
    // them. Both add to the names already collected by the mapped pass, so a clash between the
    // passes is refused too.
    converted.take([&] { return data2vec ? convert_data2vec_positional(converter, c) : convert_folded_positional(converter, c); });
    if (!converted) return std::move(converted).failure();

    ggml_runtime::PackMetadataMap m;
    // A variant of nothing but white space counts as not given, and a real one loses the white
    // space around it.
    const std::optional<std::string_view> variant =
        r.variant && !trim_unicode_whitespace(*r.variant).empty() ? std::optional<std::string_view>(trim_unicode_whitespace(*r.variant)) : std::nullopt;
    ggml_runtime::put_pack_metadata_string(m, "vestral.model.id", pack_import::format_import_source_name(r.package_id, variant));
    const std::uint64_t heads = c.num_attention_heads == 0 ? 1 : c.num_attention_heads;
    // Each pack key with the config.json key its value comes from.
    const std::tuple<const char*, std::string_view, std::uint64_t> values[] = {
        {"wav2vec2.n_layers", "num_hidden_layers", c.num_hidden_layers},
        {"wav2vec2.hidden_size", "hidden_size", c.hidden_size},
        {"wav2vec2.n_heads", "num_attention_heads", c.num_attention_heads},
        {"wav2vec2.head_dim", "hidden_size", c.hidden_size / heads},
        {"wav2vec2.ffn_dim", "intermediate_size", c.intermediate_size},
        {"wav2vec2.vocab_size", "vocab_size", c.vocab_size},
        {"wav2vec2.num_conv_pos_embeddings", data2vec ? "conv_pos_kernel_size" : "num_conv_pos_embeddings",
         data2vec ? c.conv_pos_kernel_size : c.num_conv_pos_embeddings},
        {"wav2vec2.pos_conv_depth", "num_conv_pos_embeddings", data2vec ? c.num_conv_pos_embeddings : 1},
        {"wav2vec2.num_conv_pos_embedding_groups", "num_conv_pos_embedding_groups", c.num_conv_pos_embedding_groups},
        {"ctc.blank_token_id", "pad_token_id", c.pad_token_id},
        {"wav2vec2.do_stable_layer_norm", "do_stable_layer_norm", c.do_stable_layer_norm && !data2vec ? 1 : 0},
        {"wav2vec2.conv_bias", "conv_bias", c.conv_bias ? 1 : 0},
        {"wav2vec2.do_normalize", "do_normalize", preprocessor.do_normalize ? 1 : 0},
    };
    // Two keys change source with the model. With conv_pos_kernel_size 19 and
    // num_conv_pos_embeddings 5, data2vec writes width 19 and depth 5; the others write
    // num_conv_pos_embeddings as the width and depth 1. The source key travels along so that a
    // refusal names the config.json entry the user can change.
    for (auto [key, source, value] : values) {
        // A value cut to 32 bits would change meaning.
        if (value > std::numeric_limits<std::uint32_t>::max()) return config_refusal(source, value, "does not fit 32 bits");
        ggml_runtime::put_pack_metadata_u32(m, key, static_cast<std::uint32_t>(value));
    }
    ggml_runtime::put_pack_metadata_string(m, "wav2vec2.feat_extract_norm", c.feat_extract_norm);
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", std::move(tokens));
    pack_import::put_provenance_metadata(m, r);
    // Needs the finished metadata as well as the finished tensors, so it cannot move further up.
    if (auto ok = check_converted_tensors(converter, m); !ok) return std::unexpected(ok.error());
    const auto pack_tensors = ggml_runtime::pack_tensor_views(converter.out);
    auto written = pack_import::write_imported_pack(r.output_path, pack_import::BuiltinArchitecture{"wav2vec2-ctc"}, m, pack_tensors,
                                                    arch::builtin_inventory());
    if (!written) return import_write_refusal(written.error().os_error, fmt::format("wav2vec2-ctc could not write its pack: {}", written.error().message));
    // The written pack must be one the runtime accepts (the checks above make it so); a refused one
    // is the import's own fault, and is not left behind.
    if (auto problem = check_wav2vec2_ctc_runtime_contract(*written)) {
        // A failed removal is ignored, so the caller still learns why the pack was refused.
        std::error_code ec;
        std::filesystem::remove(r.output_path, ec);
        return import_refusal(fmt::format("wav2vec2-ctc import wrote a pack its runtime refuses: {}", *problem));
    }
    return r.output_path;
}

}  // namespace vestral::models::wav2vec2_ctc
