/*
 * Converts a local MOSS checkpoint folder into one runtime pack. The config is read and checked
 * first, then the single safetensors shard is mapped and its tensors are renamed, retyped and
 * collected in memory by table, then the tokenizer files become token and merge lists, and last
 * the metadata and tensors are written together. The first failure ends the run with a refusal,
 * and the writer is reached only when each earlier step has passed. Two small functions beside the
 * converter recognize such a config and sort pack tensors by name.
 */
#include "models/moss_td/import/checkpoint_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "arch/builtin_inventory.h"
#include "common/checked_math.h"
#include "common/file_io.h"
#include "common/first_failure.h"
#include "common/unicode_trim.h"
#include "common/utf8_error.h"
#include "common/utf8_lossy.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "json/value.h"
#include "models/moss_td/import/checkpoint_config.h"
#include "models/moss_td/import/runtime_contract.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/imported_pack.h"
#include "pack_import/safetensors.h"
#include "pack_import/tensor_bytes.h"
#include "packs/declared_layer_counts.h"
#include "packs/gguf_tensor_index.h"
#include "packs/gguf_write.h"
#include "packs/owned_pack_tensor.h"
#include "packs/pack_metadata.h"

namespace vestral::models::moss_td {

namespace {

using ggml_runtime::GgufPackTensorType;
using ggml_runtime::OwnedPackTensor;
using pack_import::LocalSourceImportError;

using pack_import::import_refusal;
using pack_import::import_write_refusal;

// How a tensor is stored: F32 and F16 are fixed whatever quantization was asked for, while Matrix
// is f16 unless the converter can quantize it.
enum class Kind : std::uint8_t { F32, F16, Matrix };
// The source name is relative to a prefix. The pack name is complete in the tables used once, and
// only the part after the layer number in the per-layer tables.
struct Rename {
    std::string_view source, pack;
    Kind kind;
};

constexpr Rename kEncoderTop[] = {
    {"conv1.weight", "moss.enc.conv1.weight", Kind::F16},           {"conv1.bias", "moss.enc.conv1.bias", Kind::F32},
    {"conv2.weight", "moss.enc.conv2.weight", Kind::F16},           {"conv2.bias", "moss.enc.conv2.bias", Kind::F32},
    {"embed_positions.weight", "moss.enc.pos_embd.weight", Kind::F16}, {"layer_norm.weight", "moss.enc.out_norm.weight", Kind::F32},
    {"layer_norm.bias", "moss.enc.out_norm.bias", Kind::F32},
};
// Whisper's key projection has no bias, so k_proj has a weight row only. An encoder tensor without
// a row is passed over without a refusal.
constexpr Rename kEncoderLayer[] = {
    {"self_attn_layer_norm.weight", "attn_norm.weight", Kind::F32}, {"self_attn_layer_norm.bias", "attn_norm.bias", Kind::F32},
    {"self_attn.q_proj.weight", "attn_q.weight", Kind::Matrix},     {"self_attn.q_proj.bias", "attn_q.bias", Kind::F32},
    {"self_attn.k_proj.weight", "attn_k.weight", Kind::Matrix},     {"self_attn.v_proj.weight", "attn_v.weight", Kind::Matrix},
    {"self_attn.v_proj.bias", "attn_v.bias", Kind::F32},           {"self_attn.out_proj.weight", "attn_out.weight", Kind::Matrix},
    {"self_attn.out_proj.bias", "attn_out.bias", Kind::F32},       {"final_layer_norm.weight", "ffn_norm.weight", Kind::F32},
    {"final_layer_norm.bias", "ffn_norm.bias", Kind::F32},         {"fc1.weight", "ffn_up.weight", Kind::Matrix},
    {"fc1.bias", "ffn_up.bias", Kind::F32},                        {"fc2.weight", "ffn_down.weight", Kind::Matrix},
    {"fc2.bias", "ffn_down.bias", Kind::F32},
};
// Index 1 of the source stack has no row, so nothing is looked up for it. The norm's weight is F32
// and not Matrix, which keeps it out of quantization.
constexpr Rename kAdaptor[] = {
    {"layers.0.weight", "moss.adaptor.linear1.weight", Kind::Matrix}, {"layers.0.bias", "moss.adaptor.linear1.bias", Kind::F32},
    {"layers.2.weight", "moss.adaptor.linear2.weight", Kind::Matrix}, {"layers.2.bias", "moss.adaptor.linear2.bias", Kind::F32},
    {"layers.3.weight", "moss.adaptor.norm.weight", Kind::F32},       {"layers.3.bias", "moss.adaptor.norm.bias", Kind::F32},
};
// There are no bias rows here, which is why a config with attention_bias=true is refused before
// this table is used.
constexpr Rename kLlmLayer[] = {
    {"input_layernorm.weight", "attn_norm.weight", Kind::F32},    {"self_attn.q_proj.weight", "attn_q.weight", Kind::Matrix},
    {"self_attn.k_proj.weight", "attn_k.weight", Kind::Matrix},   {"self_attn.v_proj.weight", "attn_v.weight", Kind::Matrix},
    {"self_attn.o_proj.weight", "attn_output.weight", Kind::Matrix}, {"self_attn.q_norm.weight", "attn_q_norm.weight", Kind::F32},
    {"self_attn.k_norm.weight", "attn_k_norm.weight", Kind::F32}, {"post_attention_layernorm.weight", "ffn_norm.weight", Kind::F32},
    {"mlp.gate_proj.weight", "ffn_gate.weight", Kind::Matrix},    {"mlp.up_proj.weight", "ffn_up.weight", Kind::Matrix},
    {"mlp.down_proj.weight", "ffn_down.weight", Kind::Matrix},
};

constexpr std::string_view kEncoderPrefix = "model.whisper_encoder.", kAdaptorPrefix = "model.vq_adaptor.", kLlmPrefix = "model.language_model.";


// Collects the pack's tensors in the order of the convert calls. It borrows the mapped shard,
// which must stay open for as long as the converter is used, and its list must outlive the views
// made of it for the writer.
struct MossConverter {
    const pack_import::MappedSafetensorsFile& shard;
    pack_import::ImportQuantization quantization;
    std::vector<OwnedPackTensor> out;

    std::expected<const pack_import::SafetensorsTensorEntry*, LocalSourceImportError> find(const std::string& source) const {
        auto it = shard.by_name().find(source);
        if (it == shard.by_name().end()) return import_refusal(fmt::format("moss-transcribe-diarize source is missing tensor '{}'", source));
        return it->second;
    }

    std::expected<void, LocalSourceImportError> convert(const std::string& source, std::string pack, Kind kind) {
        auto entry = find(source);
        if (!entry) return std::unexpected(entry.error());
        // Safetensors lists the slowest dimension first and ggml the fastest, so the shape is
        // reversed: [2048, 1024] becomes {1024, 2048}. From here on dims[0] is the row length,
        // which the block sizes below depend on.
        std::vector<std::uint64_t> dims((*entry)->shape.rbegin(), (*entry)->shape.rend());
        std::uint64_t expected = 1;
        // The product starts at 1, so a tensor with no dimensions counts as one value. It is
        // checked because a wrapped count could match a wrong number of decoded values.
        for (std::uint64_t d : dims) {
            if (__builtin_mul_overflow(expected, d, &expected)) return import_refusal(fmt::format("tensor '{}' element-count overflow for dims {}", source, ggml_runtime::format_dims(dims)));
        }
        OwnedPackTensor tensor{std::move(pack), dims, {}, GgufPackTensorType::F32};
        GgufPackTensorType type = kind == Kind::F32 ? GgufPackTensorType::F32 : GgufPackTensorType::F16;
        // ggml's Q8_0 packs 32 values to a block and a row must fill whole blocks, so a matrix
        // with another row length stays f16.
        if (kind == Kind::Matrix && quantization != pack_import::ImportQuantization::None && tensor.name.ends_with(".weight") && !dims.empty() &&
            dims[0] % 32 == 0) {
            using Q = pack_import::ImportQuantization;
            const bool encoder_side = tensor.name.starts_with("moss.enc.") || tensor.name.starts_with("moss.adaptor.");
            // The K types use super-blocks of 256 values, so other multiples of 32 fall back to
            // Q8_0, and the encoder and adaptor take Q8_0 in each quantized import. When Q3_K is
            // asked for, a language-model row of 1,024 becomes Q3_K, one of 896 (3 × 256 + 128)
            // Q8_0, and one of 100 stays f16.
            type = dims[0] % 256 != 0 || encoder_side || quantization == Q::Q8_0 ? GgufPackTensorType::Q8_0
                   : quantization == Q::Q3_K                                   ? GgufPackTensorType::Q3_K
                                                                               : GgufPackTensorType::Q4_K;
        }
        tensor.type = type;
        if (type != GgufPackTensorType::F32 && type != GgufPackTensorType::F16) {
            auto bytes = pack_import::quantized_entry_bytes("moss-transcribe-diarize", source, tensor.name, shard, **entry, type, dims);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            tensor.bytes = std::move(*bytes);
        } else {
            FirstFailure<LocalSourceImportError> read;
            const auto values = read.take([&] { return pack_import::read_safetensors_f32_values(shard, **entry); });
            if (auto ok = std::move(read).status(); !ok) return std::unexpected(std::move(ok.error()));
            // A shape that disagrees with the data would give a tensor whose dims and bytes
            // differ, so the count is compared before encoding.
            if (values.size() != expected) {
                return import_refusal(fmt::format("moss-transcribe-diarize tensor '{}' decoded {} values but expected {} for dims {}", source, values.size(),
                                                  expected, ggml_runtime::format_dims(dims)));
            }
            tensor.bytes = type == GgufPackTensorType::F32 ? pack_import::f32_bytes(values) : pack_import::f16_bytes(values);
        }
        out.push_back(std::move(tensor));
        return {};
    }

    // Takes the expected sizes in source order, slowest first, and not in the reversed order that
    // convert stores.
    std::expected<void, LocalSourceImportError> require_shape(const std::string& source, std::uint64_t a, std::uint64_t b, std::string_view what) const {
        auto entry = find(source);
        if (!entry) return std::unexpected(entry.error());
        const auto& shape = (*entry)->shape;
        if (shape.size() != 2 || shape[0] != a || shape[1] != b) {
            std::vector<std::uint64_t> dims(shape.begin(), shape.end());
            return import_refusal(fmt::format("moss-transcribe-diarize {} shape {} != expected [{}, {}]", what, ggml_runtime::format_dims(dims), a, b));
        }
        return {};
    }
};


// Looks at the folder itself and not below it. More than one shard is refused, as the converter
// works on one name table and directory order would make a pick arbitrary.
std::expected<std::filesystem::path, LocalSourceImportError> find_single_shard(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return import_refusal(fmt::format("moss-transcribe-diarize import cannot list '{}': {}", utf8_lossy_path(folder), ec.message()));
    std::vector<std::filesystem::path> shards;
    for (const auto& entry : it) {
        if (entry.path().extension() == ".safetensors") shards.push_back(entry.path());
    }
    if (shards.empty()) return import_refusal(fmt::format("moss-transcribe-diarize import found no '*.safetensors' file under '{}'", utf8_lossy_path(folder)));
    if (shards.size() > 1) {
        return import_refusal(fmt::format("moss-transcribe-diarize import found {} '*.safetensors' shards under '{}'; multi-shard checkpoints are not supported yet",
                                     shards.size(), utf8_lossy_path(folder)));
    }
    return shards.front();
}

// Only the added tokens are read; the rest of the document is the tokenizer library's.
struct MossAddedTokensJson {
    std::vector<pack_import::TokenizerAddedToken> added_tokens;
    static constexpr auto json_record =
        json::record("MossAddedTokensJson", json::lenient, json::field("added_tokens", &MossAddedTokensJson::added_tokens));
};

// The index in tokens is the token id, so the list may have no gaps once it is written; the reader
// fills them.
struct MossTokenTables {
    std::vector<std::string> tokens;
    std::vector<std::string> merges;
    std::uint32_t audio_start = 0, audio_end = 0, audio_pad = 0;
};

// Merges three files into one set of tables: vocab.json gives the base texts, merges.txt the merge
// lines, and the added tokens of tokenizer.json then overwrite or extend the texts. That order
// matters, since an added token wins over a vocab.json text with the same id.
std::expected<MossTokenTables, LocalSourceImportError> read_token_tables(const std::filesystem::path& folder, std::uint64_t vocab_size) {
    MossTokenTables t;
    auto vocab = pack_import::read_vocab_json(folder);
    if (!vocab) return std::unexpected(vocab.error());
    if (vocab->empty()) return import_refusal("moss-transcribe-diarize vocab.json cannot be empty");
    for (const auto& [text, id] : *vocab) {
        // Checked before the resize, so that a huge id in the file cannot demand a huge table.
        if (id >= decoding::kMaxGgufBpeTokens) return import_refusal(fmt::format("moss-transcribe-diarize vocab.json id {} of '{}' exceeds the token table limit {}", id, text, decoding::kMaxGgufBpeTokens));
        if (id >= t.tokens.size()) t.tokens.resize(id + 1);
        t.tokens[id] = text;  // texts in byte order: the last of an id wins
    }
    const auto merges_path = folder / "merges.txt";
    auto merges = read_file(merges_path, pack_import::kCheckpointTextMaxBytes);
    if (!merges) return std::unexpected(LocalSourceImportError::io(merges_path, merges.error()));
    if (auto e = utf8_error_description(*merges)) return import_refusal(fmt::format("moss-transcribe-diarize merges.txt is not valid UTF-8: {}", *e));
    t.merges = pack_import::collect_meaningful_lines(*merges);

    auto parsed = pack_import::read_checkpoint_json<MossAddedTokensJson>(folder / "tokenizer.json");
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (parsed->added_tokens.empty()) return import_refusal("moss-transcribe-diarize tokenizer.json has an empty 'added_tokens' array");
    std::optional<std::uint32_t> start, end, pad;
    for (const auto& added : parsed->added_tokens) {
        if (added.id >= decoding::kMaxGgufBpeTokens) {
            return import_refusal(fmt::format("moss-transcribe-diarize tokenizer.json added token id {} exceeds the token table limit {}", added.id, decoding::kMaxGgufBpeTokens));
        }
        // vocab_size is also the number of embedding rows, so an added token past it would have no
        // row.
        if (added.id >= vocab_size) {
            return import_refusal(fmt::format("moss-transcribe-diarize tokenizer.json added token '{}' id {} is beyond text_config.vocab_size {}", added.content,
                                         added.id, vocab_size));
        }
        if (added.id >= t.tokens.size()) t.tokens.resize(added.id + 1);
        t.tokens[added.id] = added.content;
        const auto id = static_cast<std::uint32_t>(added.id);
        if (added.content == "<|audio_start|>") start = id;
        if (added.content == "<|audio_end|>") end = id;
        if (added.content == "<|audio_pad|>") pad = id;
    }
    const std::pair<std::optional<std::uint32_t>*, std::string_view> required[] = {{&start, "<|audio_start|>"}, {&end, "<|audio_end|>"}, {&pad, "<|audio_pad|>"}};
    for (const auto& [id, text] : required) {
        if (!*id) return import_refusal(fmt::format("moss-transcribe-diarize tokenizer.json 'added_tokens' has no '{}' entry", text));
    }
    t.audio_start = *start, t.audio_end = *end, t.audio_pad = *pad;
    // The resize here only grows the table, and ids without a text get one from their number. With
    // a vocab_size of 10 and texts for ids 0 to 7, the last two become "<unused_8>" and
    // "<unused_9>".
    if (t.tokens.size() < vocab_size) t.tokens.resize(vocab_size);
    for (std::size_t i = 0; i < t.tokens.size(); ++i) {
        if (t.tokens[i].empty()) t.tokens[i] = fmt::format("<unused_{}>", i);
    }
    return t;
}

}  // namespace

// Tests the relations that the conversion relies on and cannot see from a single tensor. It runs
// before the shard is opened, so a bad config costs no conversion.
std::expected<void, LocalSourceImportError> check_moss_td_config(const MossConfigJson& c) {
    const MossTextConfigJson& t = c.text_config;
    const MossAudioConfigJson& a = c.audio_config;
    // The zero tests come first because a remainder by zero is undefined. 16 heads with 8
    // key-value heads pass; 16 with 6 are refused.
    if (t.num_attention_heads == 0 || t.num_key_value_heads == 0 || t.num_attention_heads % t.num_key_value_heads != 0) {
        return import_refusal(fmt::format("moss-transcribe-diarize text_config num_attention_heads {} is not a multiple of num_key_value_heads {}",
                                     t.num_attention_heads, t.num_key_value_heads));
    }
    if (t.attention_bias) {
        return import_refusal("moss-transcribe-diarize text_config.attention_bias=true is not the verified Qwen3 (no-bias) parameterization this importer targets");
    }
    // The pack gets the token embedding and no output matrix, so an untied checkpoint would lose
    // its own.
    if (!c.tie_word_embeddings) {
        return import_refusal("moss-transcribe-diarize config.tie_word_embeddings=false is unsupported: this importer expects no separate lm_head.weight tensor");
    }
    if (a.d_model == 0 || a.encoder_attention_heads == 0 || a.d_model % a.encoder_attention_heads != 0) {
        return import_refusal(fmt::format("moss-transcribe-diarize audio_config d_model {} is not a multiple of encoder_attention_heads {}", a.d_model,
                                     a.encoder_attention_heads));
    }
    if (c.audio_merge_size == 0) return import_refusal("moss-transcribe-diarize config.audio_merge_size must be > 0");
    // Checked: a wrapped product would match a small adaptor width for widths no pack can hold.
    const std::optional<std::uint64_t> product = checked_mul(a.d_model, std::uint64_t{c.audio_merge_size});
    if (!product || c.adaptor_input_dim != *product) {
        return import_refusal(fmt::format("moss-transcribe-diarize config.adaptor_input_dim {} != d_model {} * audio_merge_size {} ({})", c.adaptor_input_dim,
                                     a.d_model, c.audio_merge_size, product ? fmt::to_string(*product) : std::string("past 64 bits")));
    }
    // The import loops over each stack's layers before it looks up a tensor of one.
    const std::pair<std::string_view, std::uint64_t> layers[] = {{"audio_config.encoder_layers", a.encoder_layers},
                                                                 {"text_config.num_hidden_layers", t.num_hidden_layers}};
    for (auto [field, count] : layers) {
        if (count > ggml_runtime::kPackLayerCeiling) {
            return import_refusal(fmt::format("moss-transcribe-diarize {} value {} exceeds the architecture ceiling {}", field, count, ggml_runtime::kPackLayerCeiling));
        }
    }
    // This bound keeps the padding of the token table to vocab_size within the table limit.
    if (t.vocab_size > decoding::kMaxGgufBpeTokens) {
        return import_refusal(fmt::format("moss-transcribe-diarize text_config.vocab_size {} exceeds the token table limit {}", t.vocab_size, decoding::kMaxGgufBpeTokens));
    }
    return {};
}


// Recognizes the checkpoint by structure alone: two nested objects, encoder_layers in the audio
// one and audio_merge_size at the top. The values of those two are not looked at, so a match may
// still fail the full record read or the checks above; text that is not a JSON object gives false.
bool is_moss_td_checkpoint_config(std::string_view config) {
    auto value = json::from_text<json::Value>(config);
    if (!value || !value->as_object()) return false;
    const json::Value* audio = value->find("audio_config");
    const json::Value* text = value->find("text_config");
    return audio && audio->as_object() && text && text->as_object() && audio->find("encoder_layers") && value->find("audio_merge_size");
}

// Returns 5 for a name that does not end in ".weight", 0 for encoder and adaptor weights and 1 for
// the rest. So "moss.enc.conv1.bias" gives 5, "moss.adaptor.norm.weight" 0 and
// "moss.llm.tok_embd.weight" 1.
std::uint8_t classify_moss_tensor_role(std::string_view name) {
    if (name.size() < 7 || !name.ends_with(".weight")) return 5;
    if (name.starts_with("moss.enc.") || (name.size() > 12 && name.starts_with("moss.adaptor."))) return 0;
    return 1;
}

// Returns the output path once the pack is written. The converted tensors are held in memory until
// then, so the pack's data must fit there.
std::expected<std::filesystem::path, LocalSourceImportError> convert_local_moss_transcribe_diarize_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& r) {
    if (trim_unicode_whitespace(r.package_id).empty()) return import_refusal("moss-transcribe-diarize local-source converter requires non-empty model_id");
    FirstFailure<LocalSourceImportError> run;
    // These steps need no tensor data, so a wrong output name, config or folder is refused before
    // the shard is mapped.
    run.take([&] { return pack_import::check_pack_output_extension(r.output_path); });
    auto config = run.take([&] { return pack_import::read_checkpoint_json<MossConfigJson>(r.source_root / "config.json"); });
    run.take([&] { return check_moss_td_config(config); });
    auto shard_path = run.take([&] { return find_single_shard(r.source_root); });
    if (auto ok = std::move(run).status(); !ok) return std::unexpected(std::move(ok.error()));
    const MossAudioConfigJson& a = config.audio_config;
    const MossTextConfigJson& t = config.text_config;

    auto shard = pack_import::open_mapped_safetensors_at(shard_path);
    if (!shard) return std::unexpected(shard.error());
    MossConverter c{*shard, r.quantization, {}};
    FirstFailure<LocalSourceImportError> converted;
    // Routes each conversion into one shared failure, which lets the calls below run without a
    // check each; the status is tested once after the token tables.
    auto convert = [&](const std::string& source, std::string pack, Kind kind) { converted.take([&] { return c.convert(source, std::move(pack), kind); }); };
    // With layer 3, "fc1.weight" is read as "model.whisper_encoder.layers.3.fc1.weight" and stored
    // as "moss.enc.blk.3.ffn_up.weight". Without a layer the prefix and row name are joined
    // directly and pack_prefix is not used, so it is passed empty.
    auto convert_table = [&](std::string_view prefix, std::span<const Rename> table, std::optional<std::uint64_t> layer, std::string_view pack_prefix) {
        for (const Rename& row : table) {
            std::string source = layer ? fmt::format("{}layers.{}.{}", prefix, *layer, row.source) : fmt::format("{}{}", prefix, row.source);
            convert(source, layer ? fmt::format("{}.{}.{}", pack_prefix, *layer, row.pack) : std::string(row.pack), row.kind);
        }
    };
    convert_table(kEncoderPrefix, kEncoderTop, std::nullopt, {});
    for (std::uint64_t i = 0; i < a.encoder_layers; ++i) convert_table(kEncoderPrefix, kEncoderLayer, i, "moss.enc.blk");
    // Proves that the first adaptor layer maps the merged encoder width to the language model's
    // width, which the config check could not see.
    converted.take([&] { return c.require_shape(std::string(kAdaptorPrefix) + "layers.0.weight", t.hidden_size, config.adaptor_input_dim, "adaptor linear1 weight"); });
    convert_table(kAdaptorPrefix, kAdaptor, std::nullopt, {});
    const std::string embed = std::string(kLlmPrefix) + "embed_tokens.weight";
    converted.take([&] { return c.require_shape(embed, t.vocab_size, t.hidden_size, "embed_tokens"); });
    // Kind F16 keeps the embedding out of quantization, even when the other language-model
    // matrices are quantized.
    convert(embed, "moss.llm.tok_embd.weight", Kind::F16);
    convert(std::string(kLlmPrefix) + "norm.weight", "moss.llm.out_norm.weight", Kind::F32);
    for (std::uint64_t i = 0; i < t.num_hidden_layers; ++i) convert_table(kLlmPrefix, kLlmLayer, i, "moss.llm.blk");

    auto tables = converted.take([&] { return read_token_tables(r.source_root, t.vocab_size); });
    if (auto ok = std::move(converted).status(); !ok) return std::unexpected(std::move(ok.error()));
    // The pack stores the tokenizer's id, so a config that names another one is refused rather
    // than silently overruled.
    if (tables.audio_pad != config.audio_token_id) {
        return import_refusal(fmt::format("moss-transcribe-diarize tokenizer.json '<|audio_pad|>' id {} != config.json audio_token_id {}", tables.audio_pad,
                                     config.audio_token_id));
    }

    ggml_runtime::PackMetadataMap m;
    ggml_runtime::put_pack_metadata_string(m, "vestral.model.id", r.package_id);
    ggml_runtime::put_pack_metadata_string(m, "tokenizer.ggml.model", "gpt2");
    // The vocabulary size is the length of the finished token table, and the context is capped at
    // 8,192: a checkpoint with 40,960 positions gets 8,192, one with 4,096 keeps its own. The
    // length is read here, before the token list is moved out below.
    const ggml_runtime::PackU32Entry values[] = {
        {"moss_td.encoder.n_layers", a.encoder_layers},
        {"moss_td.encoder.d_model", a.d_model},
        {"moss_td.encoder.n_heads", a.encoder_attention_heads},
        {"moss_td.encoder.ffn_dim", a.encoder_ffn_dim},
        {"moss_td.encoder.n_mels", a.num_mel_bins},
        {"moss_td.encoder.max_source_positions", a.max_source_positions},
        {"moss_td.adaptor.merge_size", config.audio_merge_size},
        {"moss_td.adaptor.input_dim", config.adaptor_input_dim},
        {"moss_td.llm.n_layers", t.num_hidden_layers},
        {"moss_td.llm.d_model", t.hidden_size},
        {"moss_td.llm.ffn_dim", t.intermediate_size},
        {"moss_td.llm.n_heads", t.num_attention_heads},
        {"moss_td.llm.n_kv_heads", t.num_key_value_heads},
        {"moss_td.llm.head_dim", t.head_dim},
        {"moss_td.llm.vocab_size", tables.tokens.size()},
        {"moss_td.llm.max_positions", std::min<std::uint64_t>(t.max_position_embeddings, 8192)},
        {"moss_td.llm.audio_start_token_id", tables.audio_start},
        {"moss_td.llm.audio_end_token_id", tables.audio_end},
        {"moss_td.llm.audio_pad_token_id", tables.audio_pad},
    };
    // The config holds many sizes in 64 bits while the pack stores 32, so a value that does not
    // fit is refused and not cut off.
    const auto too_wide = ggml_runtime::put_pack_metadata_u32_entries(m, values);
    if (too_wide) return import_refusal(fmt::format("moss-transcribe-diarize {} {}: value does not fit target u32", too_wide->key, too_wide->value));
    ggml_runtime::put_pack_metadata_f32_text(m, "moss_td.llm.rms_norm_eps", t.rms_norm_eps);
    ggml_runtime::put_pack_metadata_f32_text(m, "moss_td.llm.rope_theta", t.rope_theta);
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", std::move(tables.tokens));
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.merges", std::move(tables.merges));
    pack_import::put_provenance_metadata(m, r);
    // The views point into the converter's list, which therefore stays unchanged until the write
    // is done.
    const auto pack_tensors = ggml_runtime::pack_tensor_views(c.out);
    auto written = pack_import::write_imported_pack(r.output_path, pack_import::BuiltinArchitecture{std::string(kMossTdArchitecture)}, m, pack_tensors,
                                                    arch::builtin_inventory());
    if (!written) return import_write_refusal(written.error().os_error, fmt::format("moss-transcribe-diarize VSTR writer failed for '{}': {}", utf8_lossy_path(r.output_path), written.error().message));
    return r.output_path;
}

}  // namespace vestral::models::moss_td
