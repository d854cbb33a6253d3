/*
 * Builds a GGUF runtime pack from a Moonshine checkpoint folder and stops at the first refusal.
 * convert_local_moonshine_source_to_runtime_pack checks the request, reads both JSON files and
 * maps the safetensors file, then holds vocab_size against the embedding before anything is sized
 * by it. moonshine_config_keys turns the configuration into metadata and tries it on the runtime's
 * own geometry reader, so a bad configuration is refused before the costly tensor work.
 * map_tensors then asks map_name for each tensor's pack name and layout and builds its bytes in
 * memory. Writing comes last, once every tensor has been converted.
 */
#include "models/moonshine/checkpoint_import.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "arch/builtin_inventory.h"
#include "common/expected_chain.h"
#include "common/file_io.h"
#include "common/first_failure.h"
#include "common/unicode_trim.h"
#include "common/utf8_lossy.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "json/value.h"
#include "models/moonshine/geometry.h"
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

namespace vestral::models::moonshine {

namespace {

using pack_import::LocalSourceImportError;
using ggml_runtime::GgufPackTensorType;
using ggml_runtime::OwnedPackTensor;
using pack_import::import_refusal;
using pack_import::import_write_refusal;

// One tensor outside the layer stacks, matched by its whole checkpoint name.
struct Rename {
    std::string_view checkpoint, pack;
    // reversed flips the order of the dims, not the data; quantizable only permits quantization,
    // which map_tensors grants after checking the request and the row width.
    bool reversed, quantizable;
};

// The convolution kernels are reversed yet stay f32; the embedding is the one entry here that may
// be quantized. A name in neither this table nor kLayer is dropped without an error.
constexpr Rename kFixed[] = {
    {"model.encoder.conv1.weight", "enc.conv1.weight", true, false},
    {"model.encoder.conv2.weight", "enc.conv2.weight", true, false},
    {"model.encoder.conv2.bias", "enc.conv2.bias", false, false},
    {"model.encoder.conv3.weight", "enc.conv3.weight", true, false},
    {"model.encoder.conv3.bias", "enc.conv3.bias", false, false},
    {"model.encoder.groupnorm.weight", "enc.groupnorm.weight", false, false},
    {"model.encoder.groupnorm.bias", "enc.groupnorm.bias", false, false},
    {"model.encoder.layer_norm.weight", "enc.out_norm.weight", false, false},
    {"model.decoder.norm.weight", "dec.out_norm.weight", false, false},
    {"model.decoder.embed_tokens.weight", "dec.emb.weight", true, true},
};

// Checkpoint suffix, encoder name (empty: skipped), decoder name.
struct LayerRename {
    std::string_view checkpoint, encoder, decoder;
    // Also serves as the quantizable flag: in this table the reversed entries are exactly the
    // projection weights, while norms and biases keep their order and stay f32.
    bool reversed;
};

// post_attention_layernorm changes meaning with the stack: it precedes the feed-forward in the
// encoder but the cross-attention in the decoder, where final_layernorm takes the ffn_norm name
// instead.
constexpr LayerRename kLayer[] = {
    {"input_layernorm.weight", "attn_norm.weight", "attn_norm.weight", false},
    {"self_attn.q_proj.weight", "attn_q.weight", "attn_q.weight", true},
    {"self_attn.k_proj.weight", "attn_k.weight", "attn_k.weight", true},
    {"self_attn.v_proj.weight", "attn_v.weight", "attn_v.weight", true},
    {"self_attn.o_proj.weight", "attn_o.weight", "attn_o.weight", true},
    {"post_attention_layernorm.weight", "ffn_norm.weight", "cross_norm.weight", false},
    {"encoder_attn.q_proj.weight", "", "cross_q.weight", true},
    {"encoder_attn.k_proj.weight", "", "cross_k.weight", true},
    {"encoder_attn.v_proj.weight", "", "cross_v.weight", true},
    {"encoder_attn.o_proj.weight", "", "cross_o.weight", true},
    {"final_layernorm.weight", "", "ffn_norm.weight", false},
    {"mlp.fc1.weight", "ffn_up.weight", "ffn_up.weight", true},
    {"mlp.fc1.bias", "ffn_up.bias", "ffn_up.bias", false},
    {"mlp.fc2.weight", "ffn_down.weight", "ffn_down.weight", true},
    {"mlp.fc2.bias", "ffn_down.bias", "ffn_down.bias", false},
};

struct Mapped {
    std::string name;
    bool reversed = false, quantizable = false;
};

// Three outcomes: a Mapped to convert, nullopt for a tensor the pack does not carry, and an error
// for a layer name that cannot be split into number and suffix. For example,
// model.decoder.layers.3.encoder_attn.q_proj.weight becomes dec.blk.3.cross_q.weight, reversed and
// quantizable.
std::expected<std::optional<Mapped>, std::string> map_name(std::string_view name) {
    for (const Rename& r : kFixed) {
        if (name == r.checkpoint) return Mapped{std::string(r.pack), r.reversed, r.quantizable};
    }
    for (auto [prefix, pack, encoder] : {std::tuple{std::string_view("model.encoder.layers."), "enc.blk", true},
                                         std::tuple{std::string_view("model.decoder.layers."), "dec.blk", false}}) {
        if (!name.starts_with(prefix)) continue;
        auto split = pack_import::parse_layer_tensor_suffix(name.substr(prefix.size()));
        if (!split) return std::unexpected(std::move(split.error()));
        for (const LayerRename& r : kLayer) {
            if (r.checkpoint != split->rest) continue;
            const std::string_view to = encoder ? r.encoder : r.decoder;
            // The suffix is known but this stack has no place for it, such as a cross-attention
            // weight under the encoder prefix.
            if (to.empty()) return std::nullopt;
            return Mapped{fmt::format("{}.{}.{}", pack, split->layer, to), r.reversed, r.reversed};
        }
        // The prefix has matched, so the other stack cannot; an unknown suffix is skipped, not
        // refused.
        return std::nullopt;
    }
    return std::nullopt;
}

// Converts the tensors in the checkpoint table's order and returns them with their own bytes, so
// the whole converted model is in memory at once.
std::expected<std::vector<OwnedPackTensor>, LocalSourceImportError> map_tensors(const pack_import::MappedSafetensorsFile& checkpoint,
                                                                                pack_import::ImportQuantization quantization) {
    std::set<std::string, std::less<>> seen;
    std::vector<OwnedPackTensor> out;
    for (const auto& t : checkpoint.table().tensors) {
        auto mapped = map_name(t.name);
        if (!mapped) return import_refusal(std::move(mapped.error()));
        if (!*mapped) continue;
        const Mapped& m = **mapped;
        // Pack names must be unique, so a second source tensor landing on a taken name ends the
        // import rather than replacing the first.
        if (!seen.insert(m.name).second) return import_refusal(fmt::format("Moonshine import mapped duplicate destination tensor '{}'", m.name));
        std::vector<std::uint64_t> dims(t.shape.begin(), t.shape.end());
        // Safetensors lists the slowest-varying dimension first and ggml the fastest, so a [32768,
        // 288] matrix becomes dims [288, 32768] while its values stay in the same order.
        if (m.reversed) std::reverse(dims.begin(), dims.end());
        // Starting at 1 gives a tensor without dims one value; a zero dim makes the count 0.
        std::uint64_t count = 1;
        for (std::uint64_t d : dims) {
            if (__builtin_mul_overflow(count, d, &count)) return import_refusal(fmt::format("tensor '{}' element-count overflow for dims {}", t.name, ggml_runtime::format_dims(dims)));
        }
        OwnedPackTensor tensor{m.name, dims, {}, GgufPackTensorType::F32};
        // dims[0] is the row width after reversal. ggml's Q8_0 stores blocks of 32 values, so a
        // row that is not whole blocks stays f32 even when quantization was requested.
        const bool quantized = quantization != pack_import::ImportQuantization::None && m.quantizable && dims.size() == 2 && m.name.ends_with(".weight") &&
                               dims[0] % 32 == 0;
        if (quantized) {
            // The requested type goes only to decoder layer matrices whose rows divide by 256, the
            // super-block of ggml's K-quants. The embedding, the encoder and other widths take
            // Q8_0: a decoder row of 320 passes the test for 32 but leaves 64 over 256, so it is
            // Q8_0, while 512 gets the requested type.
            tensor.type = m.name == "dec.emb.weight" || m.name.starts_with("enc.") || dims[0] % 256 != 0 ? GgufPackTensorType::Q8_0
                                                                                                          : pack_import::quantized_import_type(quantization);
            auto bytes = pack_import::quantized_entry_bytes("Moonshine", m.name, {}, checkpoint, t, tensor.type, dims);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            tensor.bytes = std::move(*bytes);
        } else {
            auto values = pack_import::read_safetensors_f32_values(checkpoint, t);
            if (!values) return std::unexpected(values.error());
            // The bytes are written under dims, so the decoded values must fill them exactly.
            if (values->size() != count) {
                return import_refusal(fmt::format("Moonshine tensor '{}' decoded {} values but expected {} for dims {}", m.name, values->size(), count,
                                                  ggml_runtime::format_dims(dims)));
            }
            tensor.bytes = pack_import::f32_bytes(*values);
        }
        out.push_back(std::move(tensor));
    }
    // The decoder uses this tensor both to embed tokens and as its output head, so a pack cannot
    // do without it.
    if (!seen.contains("dec.emb.weight")) return import_refusal("Moonshine source is missing model.decoder.embed_tokens.weight");
    return out;
}

}  // namespace

// Text that does not parse, or parses to something other than an object, gives false; only the
// presence of the two keys counts, not their values.
bool is_moonshine_checkpoint_config(std::string_view config) {
    auto value = json::from_text<json::Value>(config);
    return value && value->as_object() && value->find("partial_rotary_factor") && value->find("encoder_num_hidden_layers");
}

// For example, 30 × 0.5 = 15 becomes 14.
std::uint64_t moonshine_rotary_dim(std::uint64_t head_dim, double factor) {
    const double raw = static_cast<double>(head_dim) * factor;
    std::uint64_t dim = 0;
    // The bound is 2^64. Converting a double that large to uint64 is undefined in C++, so it
    // saturates first; negative and NaN products fail both tests and leave 0.
    if (raw >= 18446744073709551616.0) dim = std::numeric_limits<std::uint64_t>::max();
    else if (raw > 0) dim = static_cast<std::uint64_t>(raw);
    return dim & ~std::uint64_t{1};
}

std::expected<MoonshineHeadGeometry, LocalSourceImportError> moonshine_head_geometry(const MoonshineConfigJson& c) {
    // The zero test must come first, since the remainder would otherwise divide by zero.
    if (c.encoder_num_attention_heads == 0 || c.hidden_size % c.encoder_num_attention_heads != 0) {
        return import_refusal("Moonshine hidden_size must be divisible by n_heads");
    }
    const std::uint64_t head_dim = c.hidden_size / c.encoder_num_attention_heads;
    const std::uint64_t rotary_dim = moonshine_rotary_dim(head_dim, c.partial_rotary_factor);
    // The rotary width is even, so below 1 means 0: head_dim 36 with factor 0.05 gives 1.8, then
    // 1, then 0. Factor 1.1 gives 38, wider than the head. A hidden_size of 0 passes the division
    // test and is refused here.
    if (rotary_dim < 1 || rotary_dim > head_dim) {
        return import_refusal(fmt::format("Moonshine rotary_dim={} (head_dim={}, factor={}) is out of range", rotary_dim, head_dim,
                                          moonshine_decimal_text(c.partial_rotary_factor)));
    }
    return MoonshineHeadGeometry{head_dim, rotary_dim};
}

std::string moonshine_decimal_text(double value) {
    // The longest fixed form of a double, a tiny value with its leading zeros, stays under 330
    // characters, so the buffer cannot run out and r.ec needs no check.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    // to_chars writes no terminating zero; r.ptr marks the end. 10000.0 gives "10000" and 0.9
    // gives "0.9".
    return std::string(buf, r.ptr);
}

std::expected<ggml_runtime::PackMetadataMap, LocalSourceImportError> moonshine_config_keys(const MoonshineConfigJson& c) {
    const auto heads = moonshine_head_geometry(c);
    if (!heads) return std::unexpected(heads.error());
    const std::uint64_t head_dim = heads->head_dim, rotary_dim = heads->rotary_dim;
    ggml_runtime::PackMetadataMap m;
    // The encoder's head count and the single intermediate_size serve both stacks. Values are
    // still 64-bit here, so one such as 4294967296 is refused by key below instead of being cut to
    // 32 bits.
    const ggml_runtime::PackU32Entry values[] = {
        {"moonshine.vocab_size", c.vocab_size},
        {"moonshine.d_model", c.hidden_size},
        {"moonshine.encoder.n_layers", c.encoder_num_hidden_layers},
        {"moonshine.decoder.n_layers", c.decoder_num_hidden_layers},
        {"moonshine.n_heads", c.encoder_num_attention_heads},
        {"moonshine.head_dim", head_dim},
        {"moonshine.rotary_dim", rotary_dim},
        {"moonshine.encoder.ffn_dim", c.intermediate_size},
        {"moonshine.decoder.ffn_dim", c.intermediate_size},
        {"moonshine.decoder.max_ctx", c.max_position_embeddings},
        {"moonshine.decoder.bos_token_id", c.bos_token_id},
        {"moonshine.decoder.eos_token_id", c.eos_token_id},
        {"moonshine.audio.sample_rate", 16000},
    };
    const auto too_wide = ggml_runtime::put_pack_metadata_u32_entries(m, values);
    if (too_wide) return import_refusal(fmt::format("Moonshine {} {} does not fit target u32", too_wide->key, too_wide->value));
    ggml_runtime::put_pack_metadata_string(m, "moonshine.rope_theta", moonshine_decimal_text(c.rope_theta));
    auto read = ggml_runtime::pack_metadata_as_read(m);
    // The geometry reader gets the architecture through this trial metadata only; the returned map
    // lacks it, and the pack writer receives it as a separate argument.
    read.values["general.architecture"] = ggml_runtime::GgufMetadataValue{std::string(kMoonshineArchitecture)};
    if (auto geometry = read_moonshine_geometry(read); !geometry) {
        return import_refusal(fmt::format("Moonshine config gives pack metadata the runtime refuses: {}", geometry.error().to_string()));
    }
    return m;
}

std::expected<std::filesystem::path, LocalSourceImportError> convert_local_moonshine_source_to_runtime_pack(const pack_import::LocalSourceConverterRequest& r) {
    FirstFailure<LocalSourceImportError> run;
    run.take([&] { return pack_import::check_converter_texts(r, "Moonshine"); });
    run.take([&] { return pack_import::check_pack_output_extension(r.output_path); });
    const auto c = run.take([&] { return pack_import::read_checkpoint_json<MoonshineConfigJson>(r.source_root / "config.json"); });
    const auto tokenizer = run.take([&] { return pack_import::read_checkpoint_json<pack_import::TokenizerJsonWithAddedTokens>(r.source_root / "tokenizer.json"); });
    std::optional<pack_import::MappedSafetensorsFile> checkpoint;
    run.put(checkpoint, [&] { return pack_import::open_mapped_safetensors_at(r.source_root / "model.safetensors"); });
    // checkpoint is dereferenced, and the parsed values used, only beyond this point.
    if (!run) return std::move(run).failure();
    // The table is sized by vocab_size: only a size the embedding agrees with is believed.
    const auto emb = checkpoint->by_name().find("model.decoder.embed_tokens.weight");
    if (emb == checkpoint->by_name().end()) return import_refusal("Moonshine source is missing model.decoder.embed_tokens.weight");
    // The checkpoint's shape is not reversed yet, so its rows, one per token, are shape[0].
    if (emb->second->shape.empty() || emb->second->shape[0] != c.vocab_size) {
        return import_refusal(fmt::format("Moonshine vocab_size={} does not match the embedding's {} rows", c.vocab_size,
                                          emb->second->shape.empty() ? 0 : emb->second->shape[0]));
    }
    if (c.vocab_size > decoding::kMaxGgufBpeTokens) {
        return import_refusal(fmt::format("Moonshine vocab_size={} exceeds the token table limit {}", c.vocab_size, decoding::kMaxGgufBpeTokens));
    }
    auto keys = moonshine_config_keys(c);
    if (!keys) return std::unexpected(std::move(keys.error()));
    std::vector<std::string> tokens(c.vocab_size);
    // Kept apart from the texts because an empty string is also a possible token text and must not
    // be taken for a gap.
    std::vector<bool> filled(c.vocab_size);
    for (const auto& [text, id] : tokenizer.model.vocab) {  // byte order: the smallest text of an id wins
        // Ids at or beyond vocab_size have no embedding row and are passed over.
        if (id < c.vocab_size && !filled[id]) tokens[id] = text, filled[id] = true;
    }
    for (const auto& added : tokenizer.added_tokens) {
        // Added tokens replace a vocabulary text with the same id; among added tokens sharing an
        // id, the last one stays.
        if (added.id < c.vocab_size) tokens[added.id] = added.content, filled[added.id] = true;
    }
    for (std::uint64_t i = 0; i < c.vocab_size; ++i) {
        // Gaps are named so that a token's index remains its id: with vocab_size 5 and ids 0 to 3
        // filled, entry 4 becomes <unused_4>.
        if (!filled[i]) tokens[i] = fmt::format("<unused_{}>", i);
    }
    auto tensors = map_tensors(*checkpoint, r.quantization);
    if (!tensors) return std::unexpected(tensors.error());

    ggml_runtime::PackMetadataMap m = std::move(*keys);
    // A variant of nothing but whitespace counts as none.
    const std::optional<std::string_view> variant =
        r.variant && !trim_unicode_whitespace(*r.variant).empty() ? std::optional<std::string_view>(trim_unicode_whitespace(*r.variant)) : std::nullopt;
    ggml_runtime::put_pack_metadata_string(m, "vestral.model.id", pack_import::format_import_source_name(trim_unicode_whitespace(r.package_id), variant));
    ggml_runtime::put_pack_metadata_string(m, "tokenizer.ggml.model", "llama");
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", std::move(tokens));
    pack_import::put_provenance_metadata(m, r);
    const auto pack_tensors = ggml_runtime::pack_tensor_views(*tensors);
    auto written = pack_import::write_imported_pack(r.output_path, pack_import::BuiltinArchitecture{std::string(kMoonshineArchitecture)}, m, pack_tensors,
                                                    arch::builtin_inventory());
    if (!written) {
        // The path is converted lossily for the message because a file name need not be valid
        // UTF-8.
        return import_write_refusal(written.error().os_error, fmt::format("Moonshine local-source GGUF writer failed for '{}': {}", utf8_lossy_path(r.output_path), written.error().message));
    }
    return r.output_path;
}

}  // namespace vestral::models::moonshine
