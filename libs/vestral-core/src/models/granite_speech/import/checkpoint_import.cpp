/*
 * Converts a checkpoint folder into one runtime pack. The configuration and shard index are read
 * first, because the tensors are found through the index and the token table is sized by the
 * configuration. Tensors are renamed, reshaped and converted in memory, then the metadata is built
 * and tried against the runtime's own readers. The pack is written only after all of this has
 * succeeded, so a refused source never reaches the writer. Each step depends on the results of
 * earlier ones, and the order also decides which refusal the user sees.
 */
#include "models/granite_speech/import/checkpoint_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "arch/builtin_inventory.h"
#include "common/expected_chain.h"
#include "common/file_io.h"
#include "common/first_failure.h"
#include "common/half_float.h"
#include "common/utf8_lossy.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "json/record.h"
#include "models/granite_speech/import/checkpoint_config.h"
#include "models/granite_speech/import/pack_metadata.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/imported_pack.h"
#include "pack_import/pack_tensor_names.h"
#include "pack_import/safetensors.h"
#include "pack_import/tensor_bytes.h"
#include "packs/owned_pack_tensor.h"
#include "packs/pack_metadata.h"

namespace vestral::models::granite_speech {

namespace {

namespace fs = std::filesystem;
using ggml_runtime::GgufPackTensorType;
using ggml_runtime::OwnedPackTensor;
using pack_import::LocalSourceImportError;
using pack_import::import_refusal;
using pack_import::import_write_refusal;

// Includes the final dot, so what remains after cutting it starts with the layer number.
constexpr std::string_view kQformerLayers = "projector.qformer.encoder.layer.";
// Serves both to recognise a folder and to import it.
constexpr std::string_view kIndexFile = "model.safetensors.index.json";

// Matches by name as well as by shape, so another three-axis tensor with a last axis of 1 is not
// taken for a matrix.
bool is_pointwise_conv(std::string_view name, const std::vector<std::uint64_t>& shape) {
    return shape.size() == 3 && shape[2] == 1 && (name.ends_with(".conv.up_conv.weight") || name.ends_with(".conv.down_conv.weight"));
}

// Integer keys are u32 decimal text: a larger configuration value would be written cut.
std::expected<void, LocalSourceImportError> put_integer(ggml_runtime::PackMetadataMap& metadata, std::string_view key, std::uint64_t value) {
    // Without this check the cast below would wrap: 4294967296 would be written as 0.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        return import_refusal(fmt::format("granite-speech config.json value for {} is invalid: value does not fit target u32", key));
    }
    ggml_runtime::put_pack_metadata_decimal(metadata, key, static_cast<std::uint32_t>(value));
    return {};
}

// Shared by vocab.json and added_tokens.json, which both map token text to id.
json::Result<std::map<std::string, std::uint64_t>> parse_token_ids(std::string_view text) {
    return json::from_text<std::map<std::string, std::uint64_t>>(text);
}

// Pairs apply in token byte order, so of two tokens with one id the last in that order wins.
void place_tokens(std::vector<std::optional<std::string>>& table, const std::map<std::string, std::uint64_t>& ids) {
    for (const auto& [token, id] : ids) {
        // Ids past the table are dropped, not refused: with a vocab_size of 10, a token with id 10
        // is ignored.
        if (id < table.size()) table[id] = token;
    }
}

// Builds the list in which a token's position is its id. vocab.json is placed first and
// added_tokens.json second, so an added token replaces a vocabulary token with the same id.
std::expected<std::vector<std::string>, LocalSourceImportError> read_token_table(const fs::path& folder, std::uint64_t vocab_size) {
    // The table is made from this size before any token is read, so its bound is the pack token list's.
    if (vocab_size > decoding::kMaxGgufBpeTokens) {
        return import_refusal(fmt::format("granite-speech config.json vocab_size {} exceeds the token table limit {}", vocab_size, decoding::kMaxGgufBpeTokens));
    }
    // Optional entries tell an id that no file named from a token whose text is empty.
    std::vector<std::optional<std::string>> table(vocab_size);
    auto vocab = pack_import::read_checkpoint_json(folder / "vocab.json", parse_token_ids);
    if (!vocab) return std::unexpected(vocab.error());
    place_tokens(table, *vocab);
    // Only absence is skipped: a damaged file would silently lose the audio placeholder.
    const fs::path added_path = folder / "added_tokens.json";
    std::error_code ec;
    if (fs::exists(added_path, ec)) {
        auto added = pack_import::read_checkpoint_json(added_path, parse_token_ids);
        if (!added) return std::unexpected(added.error());
        for (const auto& [token, id] : *added) {
            // Runs before placing, because place_tokens would silently drop so large an id.
            if (id > std::numeric_limits<std::uint32_t>::max()) {
                return import_refusal(fmt::format("granite-speech added_tokens.json id {} for '{}' is invalid: value does not fit target u32", id, token));
            }
        }
        place_tokens(table, *added);
    }
    std::vector<std::string> tokens;
    tokens.reserve(table.size());
    for (std::uint64_t id = 0; id < table.size(); ++id) {
        // A gap cannot be skipped, as it would shift every later token to a wrong id: with ids 0,
        // 1 and 3 in a table of 4, the import is refused at id 2.
        if (!table[id]) return import_refusal(fmt::format("granite-speech tokenizer is missing token for id {}", id));
        // Moves the text out, so the table is spent after this loop.
        tokens.push_back(std::move(*table[id]));
    }
    return tokens;
}

using pack_import::f32_bytes;
using pack_import::f16_bytes;

// Reads each indexed tensor into owned bytes. The shard names are checked and the files opened
// before any values are read, and the output follows the index map's name order.
std::expected<std::vector<OwnedPackTensor>, LocalSourceImportError> read_tensors(const fs::path& folder,
                                                                                 const std::map<std::string, std::string>& weight_map) {
    // A set, because many tensors usually share one shard and each file should be opened once.
    std::set<std::string> shard_names;
    for (const auto& [tensor, shard] : weight_map) {
        // The index comes with the checkpoint: a path in it could read files outside the folder.
        if (shard.empty() || shard == "." || shard == ".." || shard.find('/') != std::string::npos || shard.find('\\') != std::string::npos) {
            return import_refusal(fmt::format("granite-speech shard '{}' must be a file in the source folder", shard));
        }
        shard_names.insert(shard);
    }
    // Keeps the mapped files open until the tensors have been copied out of them.
    std::map<std::string, pack_import::MappedSafetensorsFile, std::less<>> shards;
    for (const auto& name : shard_names) {
        auto opened = pack_import::open_mapped_safetensors_at(folder / name);
        if (!opened) return std::unexpected(opened.error());
        shards.emplace(name, std::move(*opened));
    }
    const auto pack_name = [](const auto& entry) { return std::optional(granite_speech_pack_tensor_name(entry.first)); };
    // Checks the names as they will stand in the pack, after renaming, and before the costly
    // conversion of values starts.
    if (auto names = pack_import::check_pack_tensor_names(weight_map, pack_name); !names) return std::unexpected(names.error());
    std::vector<OwnedPackTensor> out;
    out.reserve(weight_map.size());
    for (const auto& [tensor, shard_name] : weight_map) {
        const auto shard = shards.find(shard_name);
        // The shards were opened from this same map; the test guards the dereference below.
        if (shard == shards.end()) {
            return import_refusal(fmt::format("granite-speech {} references unknown shard '{}' for tensor '{}'", kIndexFile, shard_name, tensor));
        }
        const auto entry = shard->second.by_name().find(tensor);
        // The index and a shard's own header can disagree: a tensor listed in the index may be
        // absent from the file it points to.
        if (entry == shard->second.by_name().end()) return import_refusal(fmt::format("granite-speech shard is missing tensor header for '{}'", tensor));
        // Values pass through f32 whatever the output type, so a matrix is narrowed to f16 only
        // when its bytes are made below.
        auto values = pack_import::read_safetensors_f32_values(shard->second, *entry->second);
        if (!values) return std::unexpected(values.error());
        std::vector<std::uint64_t> dims = granite_speech_pack_dims(tensor, entry->second->shape);
        // Decided by the checkpoint's axis count, not the pack's: scalars and vectors stay f32,
        // while everything with two or more axes, three-axis convolutions included, becomes f16.
        const bool vector = entry->second->shape.size() < 2;
        out.push_back({granite_speech_pack_tensor_name(tensor), std::move(dims), vector ? f32_bytes(*values) : f16_bytes(*values),
                       vector ? GgufPackTensorType::F32 : GgufPackTensorType::F16});
    }
    return out;
}

}  // namespace

// Fills the caller's map as it goes, so after a refusal the map may hold some of the keys and
// should not be used.
std::expected<void, LocalSourceImportError> put_granite_speech_config_keys(ggml_runtime::PackMetadataMap& metadata, const GraniteSpeechConfigJson& c) {
    const auto& e = c.encoder_config;
    const auto& p = c.projector_config;
    const auto& t = c.text_config;
    // The table's order decides which oversized value is reported. head_dim is derived by integer
    // division, so 2048 over 32 heads gives 64; the lower bound of 1 on the head count avoids
    // dividing by zero and leaves judging such a configuration to the readers below.
    const std::pair<std::string_view, std::uint64_t> integers[] = {
        {"granite_speech.audio_token_index", c.audio_token_index},
        {"granite_speech.downsample_rate", c.downsample_rate},
        {"granite_speech.window_size", c.window_size},
        {"granite_speech.encoder.input_dim", e.input_dim},
        {"granite_speech.encoder.hidden_dim", e.hidden_dim},
        {"granite_speech.encoder.num_layers", e.num_layers},
        {"granite_speech.encoder.num_heads", e.num_heads},
        {"granite_speech.encoder.dim_head", e.dim_head},
        {"granite_speech.encoder.feedforward_mult", e.feedforward_mult},
        {"granite_speech.encoder.conv_kernel_size", e.conv_kernel_size},
        {"granite_speech.encoder.conv_expansion_factor", e.conv_expansion_factor},
        {"granite_speech.encoder.context_size", e.context_size},
        {"granite_speech.encoder.max_pos_emb", e.max_pos_emb},
        {"granite_speech.encoder.output_dim", e.output_dim},
        {"granite_speech.projector.hidden_size", p.hidden_size},
        {"granite_speech.projector.encoder_hidden_size", p.encoder_hidden_size},
        {"granite_speech.projector.num_hidden_layers", p.num_hidden_layers},
        {"granite_speech.projector.num_attention_heads", p.num_attention_heads},
        {"granite_speech.projector.intermediate_size", p.intermediate_size},
        {"granite_speech.projector.cross_attention_frequency", p.cross_attention_frequency},
        {"granite_speech.decoder.hidden_size", t.hidden_size},
        {"granite_speech.decoder.num_hidden_layers", t.num_hidden_layers},
        {"granite_speech.decoder.num_attention_heads", t.num_attention_heads},
        {"granite_speech.decoder.head_dim", t.hidden_size / std::max<std::uint64_t>(t.num_attention_heads, 1)},
        {"granite_speech.decoder.num_key_value_heads", t.num_key_value_heads},
        {"granite_speech.decoder.intermediate_size", t.intermediate_size},
        {"granite_speech.decoder.vocab_size", t.vocab_size},
    };
    // Stops at the first value that does not fit 32 bits.
    for (const auto& [key, value] : integers) {
        if (auto ok = put_integer(metadata, key, value); !ok) return ok;
    }
    // Each factor is written at the precision its field has: rope_theta as f64 text, the others as
    // f32.
    ggml_runtime::put_pack_metadata_f32_text(metadata, "granite_speech.decoder.rms_norm_eps", t.rms_norm_eps);
    ggml_runtime::put_pack_metadata_f64_text(metadata, "granite_speech.decoder.rope_theta", t.rope_theta);
    ggml_runtime::put_pack_metadata_f32_text(metadata, "granite_speech.decoder.attention_multiplier", t.attention_multiplier);
    ggml_runtime::put_pack_metadata_f32_text(metadata, "granite_speech.decoder.embedding_multiplier", t.embedding_multiplier);
    ggml_runtime::put_pack_metadata_f32_text(metadata, "granite_speech.decoder.residual_multiplier", t.residual_multiplier);
    ggml_runtime::put_pack_metadata_f32_text(metadata, "granite_speech.decoder.logits_scaling", t.logits_scaling);
    // The pack's reader has the last word: keys it would refuse are refused before anything is written.
    const auto read = ggml_runtime::pack_metadata_as_read(metadata);
    // The readers run in turn and stop at the first refusal, so exactly one error is reported even
    // if several parts are bad.
    std::optional<GraniteSpeechPackError> refused;
    if (auto e = read_granite_encoder_metadata(read); !e) refused = e.error();
    else if (auto p = read_granite_speech_metadata(read); !p) refused = p.error();
    else if (auto d = read_granite_decoder_metadata(read); !d) refused = d.error();
    if (refused) return import_refusal(fmt::format("granite-speech config gives pack metadata the runtime refuses: {}", fmt_granite_pack_error(*refused)));
    return {};
}

// The name check and the written tensor both go through this function, so they cannot disagree.
// Q-Former tensors outside the layer prefix keep their names.
std::string granite_speech_pack_tensor_name(std::string_view checkpoint_name) {
    if (checkpoint_name.starts_with(kQformerLayers)) return fmt::format("projector.qf.{}", checkpoint_name.substr(kQformerLayers.size()));
    return std::string(checkpoint_name);
}

std::vector<std::uint64_t> granite_speech_pack_dims(std::string_view checkpoint_name, const std::vector<std::uint64_t>& shape) {
    // Only the sizes are swapped; the values keep their order, because the pack lists the
    // innermost axis first. A shape of [4, 3] becomes {3, 4}, and an up_conv weight of [512, 256,
    // 1] becomes {256, 512}.
    if (shape.size() == 2 || is_pointwise_conv(checkpoint_name, shape)) return {shape[1], shape[0]};
    // A pack tensor has at least one axis.
    if (shape.empty()) return {1};
    return shape;
}

// Answers false for a folder that cannot be read or parsed, since this is a probe and not an
// import.
bool is_granite_speech_checkpoint_folder(const fs::path& folder) {
    std::error_code ec;
    // Tested first, so config.json is read only when the index exists.
    if (!fs::is_regular_file(folder / kIndexFile, ec)) return false;
    auto text = read_file(folder / "config.json");
    if (!text) return false;
    auto value = json::from_text<json::Value>(*text);
    // The top level must be an object before a key is looked up in it; the record itself is not
    // validated here.
    return value && value->as_object() && value->find("projector_config");
}

// Returns the requested output path on success. All tensors are held in memory at once until the
// pack is written.
std::expected<fs::path, LocalSourceImportError> convert_local_granite_speech_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& request) {
    const fs::path& folder = request.source_root;
    // The sources in order, then the configuration's keys; the first refusal decides.
    FirstFailure<LocalSourceImportError> read;
    // Comes before any reading, so a wrong output name is refused at once and not after the
    // tensors have been converted.
    read.take(pack_import::check_pack_output_extension(request.output_path));
    // Each value step runs only while nothing has been refused, which is why the later lambdas may
    // dereference config and index without testing them.
    const auto config = read.value([&] { return pack_import::read_checkpoint_json(folder / "config.json", parse_granite_speech_config_json); });
    const auto index = read.value([&] { return pack_import::read_checkpoint_json(folder / kIndexFile, pack_import::parse_safetensors_shard_index); });
    const auto tensors = read.value([&] { return read_tensors(folder, index->weight_map); });
    auto tokens = read.value([&] { return read_token_table(folder, config->text_config.vocab_size); });
    auto merges = read.value([&] { return pack_import::read_merges_txt(folder, "granite-speech"); });
    // merges is empty-handed when an earlier step failed, so it is tested before its contents;
    // that earlier refusal then stands.
    read.refuse_if(merges && merges->empty(), [] {
        return LocalSourceImportError::text(
            "granite-speech source must carry a non-empty merges.txt; the pack tokenizer cannot encode prompts without its BPE merge table");
    });
    ggml_runtime::PackMetadataMap metadata;
    ggml_runtime::put_pack_metadata_string(metadata, "vestral.model.id", request.package_id);
    read.then([&] { return put_granite_speech_config_keys(metadata, *config); });
    // The last exit before tokens, merges and tensors are dereferenced unconditionally.
    if (!read) return std::move(read).failure();
    // GGUF's name for a byte-level BPE tokenizer, the kind that needs the token and merge lists
    // below.
    ggml_runtime::put_pack_metadata_string(metadata, "tokenizer.ggml.model", "gpt2");
    ggml_runtime::put_pack_metadata_string_array(metadata, "tokenizer.ggml.tokens", std::move(*tokens));
    ggml_runtime::put_pack_metadata_string_array(metadata, "tokenizer.ggml.merges", std::move(*merges));

    // Made from tensors, which must stay alive until the writer has returned.
    const auto views = ggml_runtime::pack_tensor_views(*tensors);
    auto written = pack_import::write_imported_pack(request.output_path, pack_import::BuiltinArchitecture{"granite-speech"}, metadata, views,
                                                    arch::builtin_inventory());
    if (!written) {
        // Passes the operating system error along with the message, so the caller can tell the
        // cause of a failed write.
        return import_write_refusal(written.error().os_error, fmt::format("granite-speech VSTR writer failed for '{}': {}", utf8_lossy_path(request.output_path), written.error().message));
    }
    return request.output_path;
}

}  // namespace vestral::models::granite_speech
