/*
 * Converts a Parakeet checkpoint folder into a runtime pack, with one shared template driving both
 * the CTC and the TDT variant. It reads the configuration and tokens, opens the weights, builds
 * the metadata and has the runtime's reader accept it, then renames and converts the tensors and
 * writes the pack last. Two tables plus a few prefix rules decide each tensor's pack name and
 * storage class, and the conversion step turns that class, the shape and the requested
 * quantization into a concrete type. A checkpoint tensor without a mapping is left out of the
 * result.
 */
#include "models/parakeet/checkpoint_import.h"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "arch/builtin_inventory.h"
#include "common/checked_math.h"
#include "common/file_io.h"
#include "common/first_failure.h"
#include "common/utf8_lossy.h"
#include "decoding/gguf_bpe_tokenizer.h"
#include "models/fastconformer/tokenizer_token_list.h"
#include "models/parakeet/runtime_config.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/converter_request_checks.h"
#include "pack_import/imported_pack.h"
#include "pack_import/pack_tensor_names.h"
#include "pack_import/tensor_bytes.h"
#include "packs/pack_metadata.h"

namespace vestral::models::parakeet {

namespace {

namespace fs = std::filesystem;
using ggml_runtime::GgufPackTensorType;
using ggml_runtime::OwnedPackTensor;
using pack_import::ImportQuantization;
using pack_import::LocalSourceImportError;
using pack_import::import_refusal;
using pack_import::import_write_refusal;

std::string_view label(ParakeetVariant v) { return v == ParakeetVariant::Ctc ? "parakeet-ctc" : "parakeet-tdt"; }

// Decimal digits after at most one '+', fitting u64, written back plainly.
std::optional<std::string> layer_number(std::string_view text) {
    // The number is written back in canonical form, so "+7" and "007" both give "7". Two
    // checkpoint tensors that differ just in this spelling therefore get the same pack name and
    // are refused as duplicates.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so that n * 10 + digit cannot wrap. With n at
        // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes, while 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return std::to_string(n);
}

// One tensor of an encoder layer, with the names that follow the layer number on each side. The
// storage class is kept per variant because the same tensor can be stored differently in CTC and
// TDT packs.
struct SuffixRow {
    std::string_view checkpoint;
    std::string_view pack;
    StorageClass ctc;
    std::optional<StorageClass> tdt;  // nullopt: TDT packs do not take it
};

constexpr auto F32 = StorageClass::F32Only;
constexpr auto Q = StorageClass::Quantizable;
constexpr std::optional<StorageClass> kNone = std::nullopt;

// Two norms are easy to swap here: the checkpoint's conv.norm is the batch norm with running
// statistics and becomes conv.bn, while the pack's conv.norm comes from norm_conv. A bias marked
// kNone gets no mapping for TDT, so the conversion loop passes over it.
constexpr SuffixRow kLayerSuffixes[] = {
    {"norm_feed_forward1.weight", "ff1.norm.weight", F32, F32},
    {"norm_feed_forward1.bias", "ff1.norm.bias", F32, F32},
    {"feed_forward1.linear1.weight", "ff1.up.weight", Q, Q},
    {"feed_forward1.linear1.bias", "ff1.up.bias", F32, kNone},
    {"feed_forward1.linear2.weight", "ff1.down.weight", Q, Q},
    {"feed_forward1.linear2.bias", "ff1.down.bias", F32, kNone},
    {"norm_self_att.weight", "attn.norm.weight", F32, F32},
    {"norm_self_att.bias", "attn.norm.bias", F32, F32},
    {"self_attn.q_proj.weight", "attn.q.weight", Q, Q},
    {"self_attn.q_proj.bias", "attn.q.bias", F32, kNone},
    {"self_attn.k_proj.weight", "attn.k.weight", Q, Q},
    {"self_attn.k_proj.bias", "attn.k.bias", F32, kNone},
    {"self_attn.v_proj.weight", "attn.v.weight", Q, Q},
    {"self_attn.v_proj.bias", "attn.v.bias", F32, kNone},
    {"self_attn.o_proj.weight", "attn.out.weight", Q, Q},
    {"self_attn.o_proj.bias", "attn.out.bias", F32, kNone},
    {"self_attn.relative_k_proj.weight", "attn.pos.weight", Q, Q},
    // Quantizable but never quantized (no ".weight" ending): stored f16 in CTC packs.
    {"self_attn.bias_u", "attn.pos_bias_u", Q, F32},
    {"self_attn.bias_v", "attn.pos_bias_v", Q, F32},
    {"norm_conv.weight", "conv.norm.weight", F32, F32},
    {"norm_conv.bias", "conv.norm.bias", F32, F32},
    {"conv.pointwise_conv1.weight", "conv.pw1.weight", F32, F32},
    {"conv.pointwise_conv1.bias", "conv.pw1.bias", F32, kNone},
    {"conv.depthwise_conv.weight", "conv.dw.weight", F32, F32},
    {"conv.depthwise_conv.bias", "conv.dw.bias", F32, kNone},
    {"conv.norm.weight", "conv.bn.weight", F32, F32},
    {"conv.norm.bias", "conv.bn.bias", F32, F32},
    {"conv.norm.running_mean", "conv.bn.mean", F32, F32},
    {"conv.norm.running_var", "conv.bn.var", F32, F32},
    {"conv.pointwise_conv2.weight", "conv.pw2.weight", F32, F32},
    {"conv.pointwise_conv2.bias", "conv.pw2.bias", F32, kNone},
    {"norm_feed_forward2.weight", "ff2.norm.weight", F32, F32},
    {"norm_feed_forward2.bias", "ff2.norm.bias", F32, F32},
    {"feed_forward2.linear1.weight", "ff2.up.weight", Q, Q},
    {"feed_forward2.linear1.bias", "ff2.up.bias", F32, kNone},
    {"feed_forward2.linear2.weight", "ff2.down.weight", Q, Q},
    {"feed_forward2.linear2.bias", "ff2.down.bias", F32, kNone},
    {"norm_out.weight", "out.norm.weight", F32, F32},
    {"norm_out.bias", "out.norm.bias", F32, F32},
};

// A tensor outside the encoder layers, matched by its full name and for one variant alone. A CTC
// head found in a TDT checkpoint is therefore unmapped.
struct FixedRow {
    std::string_view checkpoint;
    std::string_view pack;
    StorageClass storage;
    ParakeetVariant variant;
};

// The pack name's prefix matters for quantizing too: enc.proj.weight falls under the "enc." rule
// in convert_tensor and becomes Q8_0, while ctc.head.weight can take the requested type.
constexpr FixedRow kFixedNames[] = {
    {"ctc_head.weight", "ctc.head.weight", Q, ParakeetVariant::Ctc},
    {"ctc_head.bias", "ctc.head.bias", F32, ParakeetVariant::Ctc},
    {"encoder_projector.weight", "enc.proj.weight", Q, ParakeetVariant::Tdt},
    {"encoder_projector.bias", "enc.proj.bias", F32, ParakeetVariant::Tdt},
    {"decoder.decoder_projector.weight", "joint.pred.weight", StorageClass::F16Only, ParakeetVariant::Tdt},
    {"decoder.decoder_projector.bias", "joint.pred.bias", F32, ParakeetVariant::Tdt},
    {"joint.head.weight", "joint.out.weight", StorageClass::F16Only, ParakeetVariant::Tdt},
    {"joint.head.bias", "joint.out.bias", F32, ParakeetVariant::Tdt},
    {"decoder.embedding.weight", "dec.embed.weight", StorageClass::F16Only, ParakeetVariant::Tdt},
};

// Splits an LSTM parameter name at its last "_l" into kind and layer: "weight_ih_l0" becomes
// dec.lstm.0.w_ih and "bias_hh_l1" becomes dec.lstm.1.b_hh. A name such as "weight_ih_l0_reverse"
// leaves "0_reverse" as the layer, which is not a number, so it has no mapping.
std::optional<MappedTensorName> map_lstm(std::string_view rest) {
    const auto cut = rest.rfind("_l");
    if (cut == std::string_view::npos) return std::nullopt;
    const auto kind = rest.substr(0, cut);
    auto layer = layer_number(rest.substr(cut + 2));
    if (!layer) return std::nullopt;
    const std::pair<std::string_view, std::string_view> kinds[] = {{"weight_ih", "w_ih"}, {"weight_hh", "w_hh"}, {"bias_ih", "b_ih"}, {"bias_hh", "b_hh"}};
    for (auto [from, to] : kinds) {
        if (kind == from) {
            // The pack-side kind starts with 'w' for weights and 'b' for biases, which is enough
            // to pick f16 or f32.
            return MappedTensorName{fmt::format("dec.lstm.{}.{}", *layer, to), to.starts_with('w') ? StorageClass::F16Only : F32};
        }
    }
    return std::nullopt;
}

// Picks the dimension order first, then the storage type, because the quantization test looks at
// the reordered dimensions. Each tensor leaves by one of three ways: quantized, f32 or f16.
std::expected<OwnedPackTensor, LocalSourceImportError> convert_tensor(const pack_import::MappedSafetensorsFile& weights, const pack_import::SafetensorsTensorEntry& t,
                                                                      MappedTensorName mapped, ParakeetVariant variant, ImportQuantization mode) {
    // A reference into `mapped`, which must stay unmoved until the result has been built.
    const std::string& name = mapped.pack_name;
    std::vector<std::uint64_t> dims = t.shape;
    // Safetensors lists the outermost dimension first and ggml the innermost, so a weight of shape
    // [4096, 1024] is recorded as [1024, 4096]. Just the shape list is turned round; the values
    // are not transposed. LSTM weights need their own test because their pack names end in w_ih or
    // w_hh instead of ".weight".
    const bool reverse = dims.size() >= 2 &&
                         (name.ends_with(".weight") || name.find("pos_bias") != std::string::npos ||
                          (variant == ParakeetVariant::Tdt && (name.find("w_ih") != std::string::npos || name.find("w_hh") != std::string::npos)));
    if (reverse) dims.assign(t.shape.rbegin(), t.shape.rend());
    // After the reversal dims[0] is the row length, and Q8_0 packs values in blocks of 32, so rows
    // must divide evenly. A row of 1024 qualifies; one of 1000 leaves 8 over, and the tensor falls
    // through to f16.
    const bool quantize = mapped.storage == StorageClass::Quantizable && mode != ImportQuantization::None && name.size() >= 7 &&
                          name.ends_with(".weight") && dims.size() == 2 && dims[0] % 32 == 0;
    if (quantize) {
        // Encoder tensors get Q8_0 whatever mode was asked for, and so does any other tensor whose
        // rows are not a multiple of 256. A ctc.head.weight with rows of 1024 takes the requested
        // type; with rows of 544, which divide by 32 but leave 32 over 256, it gets Q8_0.
        const GgufPackTensorType type = name.starts_with("enc.") || dims[0] % 256 != 0 ? GgufPackTensorType::Q8_0 : pack_import::quantized_import_type(mode);
        auto bytes = pack_import::quantized_entry_bytes(label(variant), t.name, name, weights, t, type, dims);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return OwnedPackTensor{name, std::move(dims), std::move(*bytes), type};
    }
    if (mapped.storage == StorageClass::F32Only) {
        auto values = pack_import::read_safetensors_f32_values(weights, t);
        if (!values) return std::unexpected(values.error());
        return OwnedPackTensor{name, std::move(dims), pack_import::f32_bytes(*values), GgufPackTensorType::F32};
    }
    // Reached by F16Only tensors and by Quantizable ones that failed the test above, including all
    // of those when quantization is off. Leaving a tensor unquantized thus means f16, not f32.
    auto halves = pack_import::read_safetensors_f16_bytes(weights, t);
    if (!halves) return std::unexpected(halves.error());
    return OwnedPackTensor{name, std::move(dims), std::move(*halves), GgufPackTensorType::F16};
}

// Configuration integers are stored as u32; a larger one would change meaning when cut.
std::expected<std::uint32_t, LocalSourceImportError> to_u32(std::uint64_t value, std::string_view field, ParakeetVariant variant) {
    // Without this test 4294967296 would be stored as 0.
    if (value > UINT32_MAX) return import_refusal(fmt::format("{} config.json {} {}: value does not fit target u32", label(variant), field, value));
    return static_cast<std::uint32_t>(value);
}

// Writes the encoder keys shared by both variants under the given prefix. A value that does not
// fit is recorded in `f` while the remaining keys are still written, so the map is usable only
// once the caller has asked `f` for the result.
template <class Encoder>
void put_encoder(FirstFailure<LocalSourceImportError>& f, ggml_runtime::PackMetadataMap& m, std::string_view prefix, const Encoder& e, ParakeetVariant v) {
    // head_dim is derived rather than read: 1024 wide with 8 heads gives 128. A head count of 0 is
    // replaced by 1 for this division alone, which avoids dividing by zero, while n_heads is still
    // written as 0.
    const std::pair<std::string_view, std::uint64_t> rows[] = {
        {"n_layers", e.num_hidden_layers},
        {"hidden_size", e.hidden_size},
        {"n_heads", e.num_attention_heads},
        {"head_dim", e.hidden_size / (e.num_attention_heads == 0 ? 1 : e.num_attention_heads)},
        {"ffn_dim", e.intermediate_size},
        {"conv_kernel", e.conv_kernel_size},
        {"n_mels", e.num_mel_bins},
        {"subsampling_factor", e.subsampling_factor},
        {"subsampling_channels", e.subsampling_conv_channels},
    };
    for (auto [key, value] : rows) {
        // The message names the pack key, so a bad num_hidden_layers is reported as
        // encoder_config.n_layers.
        ggml_runtime::put_pack_metadata_u32(m, fmt::format("{}.{}", prefix, key), f.take(to_u32(value, fmt::format("encoder_config.{}", key), v)));
    }
}

std::expected<std::vector<std::string>, LocalSourceImportError> read_tokens(const fs::path& folder, std::uint64_t vocab_size, ParakeetVariant v) {
    // Tested before the tokenizer file is opened, so an oversized claim in the configuration is
    // refused without loading any tokens.
    if (vocab_size > decoding::kMaxGgufBpeTokens) {
        return import_refusal(fmt::format("{} vocab_size {} exceeds the limit {}", label(v), vocab_size, decoding::kMaxGgufBpeTokens));
    }
    return vestral::fastconformer::load_tokenizer_json_for_import(folder, vocab_size, label(v));
}

template <class Config>
std::expected<Config, LocalSourceImportError> read_config(const fs::path& folder, json::Result<Config> (*parse)(std::string_view)) {
    return pack_import::read_checkpoint_json(folder / "config.json", parse);
}

// The pack's reader has the last word: keys it would refuse are refused before any tensor is converted.
template <class Read>
std::expected<ggml_runtime::PackMetadataMap, LocalSourceImportError> read_back(std::expected<ggml_runtime::PackMetadataMap, LocalSourceImportError> built,
                                                                               ParakeetVariant variant, Read read) {
    if (!built) return built;
    // The reader sees the map in the form it would have when loaded from a pack. Its parsed
    // configuration is dropped; what counts is whether it succeeds, and the map is then returned
    // unchanged.
    if (auto config = read(ggml_runtime::pack_metadata_as_read(*built)); !config) {
        return import_refusal(fmt::format("{} config gives pack metadata the runtime refuses: {}", label(variant), config.error().to_string()));
    }
    return built;
}

// Runs the whole import for either variant; the parser, the metadata builder and the function that
// names the blank id are what differ. Errors are gathered in `f`, and its state is tested before
// the weights are opened and again before anything is written.
template <class Config, class BuildMetadata>
std::expected<ParakeetImportOutcome, LocalSourceImportError> convert(const pack_import::LocalSourceConverterRequest& request, ParakeetVariant variant,
                                                                    json::Result<Config> (*parse)(std::string_view), BuildMetadata build_metadata,
                                                                    std::uint32_t (*blank)(const Config&)) {
    FirstFailure<LocalSourceImportError> f;
    // Comes first so that a wrong output extension is reported ahead of any problem in the source
    // folder.
    f.take(pack_import::check_pack_output_extension(request.output_path));
    const Config config = f.then([&] { return read_config(request.source_root, parse); });
    // Needs the parsed configuration, because the token list is loaded for its vocab_size.
    std::vector<std::string> tokens = f.then([&] { return read_tokens(request.source_root, config.vocab_size, variant); });
    if (!f.ok()) return f.failure();
    auto weights = pack_import::open_mapped_safetensors_at(request.source_root / "model.safetensors");
    if (!weights) return std::unexpected(weights.error());
    // Has to be a compile-time branch: the CTC configuration has no durations or decoder fields,
    // so the call would not compile for it.
    if constexpr (std::is_same_v<Config, ParakeetTdtConfigJson>) f.take(check_parakeet_tdt_config(config));
    // The tokens are moved into the metadata here and must not be used afterwards.
    const auto metadata = f.then([&] { return build_metadata(config, request.package_id, std::move(tokens)); });
    const auto converted = f.then([&] { return map_parakeet_checkpoint_tensors(*weights, variant, request.quantization); });
    if (!f.ok()) return f.failure();
    // Built over `converted`, which owns the tensor bytes and has to stay alive until the writer
    // returns.
    const auto tensors = ggml_runtime::pack_tensor_views(converted);
    // The CTC name must equal the one in block_stack.cpp, which finds the built-in descriptor by
    // it.
    const std::string architecture = variant == ParakeetVariant::Ctc ? "parakeet-fastconformer-ctc" : "parakeet-fastconformer-tdt";
    auto written = pack_import::write_imported_pack(request.output_path, pack_import::BuiltinArchitecture{architecture}, metadata, tensors,
                                                    arch::builtin_inventory());
    if (!written) {
        return import_write_refusal(written.error().os_error, fmt::format("{} VSTR writer failed for '{}': {}", label(variant), utf8_lossy_path(request.output_path), written.error().message));
    }
    return ParakeetImportOutcome{request.output_path, blank(config)};
}

}  // namespace

std::expected<ggml_runtime::PackMetadataMap, LocalSourceImportError> build_parakeet_ctc_pack_metadata(const ParakeetConfigJson& c, std::string_view model_id,
                                                                                                     std::vector<std::string> tokens) {
    using namespace ggml_runtime;
    PackMetadataMap m;
    put_pack_metadata_string(m, "vestral.model.id", model_id);
    FirstFailure<LocalSourceImportError> f;
    // Values that do not fit are held in `f` and surface in f.result at the end, so read_back
    // passes that error on without running the reader.
    put_encoder(f, m, "parakeet", c.encoder_config, ParakeetVariant::Ctc);
    put_pack_metadata_u32(m, "parakeet.vocab_size", f.take(to_u32(c.vocab_size, "vocab_size", ParakeetVariant::Ctc)));
    // The checkpoint's padding id doubles as the CTC blank. It was parsed as a u32, so it needs no
    // range check.
    put_pack_metadata_u32(m, "ctc.blank_token_id", c.pad_token_id);
    put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", std::move(tokens));
    return read_back(f.result(std::move(m)), ParakeetVariant::Ctc, read_parakeet_ctc_config);
}

std::expected<ggml_runtime::PackMetadataMap, LocalSourceImportError> build_parakeet_tdt_pack_metadata(const ParakeetTdtConfigJson& c, std::string_view model_id,
                                                                                                     std::vector<std::string> tokens) {
    using namespace ggml_runtime;
    constexpr auto v = ParakeetVariant::Tdt;
    PackMetadataMap m;
    put_pack_metadata_string(m, "vestral.model.id", model_id);
    FirstFailure<LocalSourceImportError> f;
    put_encoder(f, m, "parakeet-tdt", c.encoder_config, v);
    put_pack_metadata_u32(m, "parakeet-tdt.scale_input", c.encoder_config.scale_input ? 1 : 0);
    // decoder_hidden_size is written twice, as pred_hidden and joint_hidden, because the
    // configuration has one width for both. n_durations is taken from the list itself, which keeps
    // it in step with the array written below.
    const std::pair<std::string_view, std::uint64_t> rows[] = {
        {"vocab_size", c.vocab_size},           {"blank_token_id", c.blank_token_id},
        {"pred_hidden", c.decoder_hidden_size}, {"pred_layers", c.num_decoder_layers},
        {"joint_hidden", c.decoder_hidden_size}, {"n_durations", c.durations.size()},
        {"max_symbols_per_step", c.max_symbols_per_step},
    };
    for (auto [key, value] : rows) put_pack_metadata_u32(m, fmt::format("parakeet-tdt.{}", key), f.take(to_u32(value, key, v)));
    put_pack_metadata_u32_array(m, "parakeet-tdt.durations", c.durations);
    put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", std::move(tokens));
    return read_back(f.result(std::move(m)), v, check_parakeet_tdt_metadata);
}


// Checks the relations between TDT values that parsing does not cover. It runs before the metadata
// is built, so these cases are reported in terms of config.json.
std::expected<void, LocalSourceImportError> check_parakeet_tdt_config(const ParakeetTdtConfigJson& c) {
    bool contiguous = !c.durations.empty();
    // Each entry must equal its index: 0, 1, 2, 3, 4 passes, while 0, 2, 4 fails at index 1. An
    // empty list starts out as not contiguous.
    for (std::size_t i = 0; i < c.durations.size(); ++i) contiguous = contiguous && c.durations[i] == i;
    if (!contiguous) return import_refusal(fmt::format("parakeet-tdt durations [{}] must be the contiguous range 0..n", fmt::join(c.durations, ", ")));
    // Widened to 64 bits before adding, so a blank id of 4294967295 cannot wrap to 0 and match a
    // vocab_size of 0. A vocabulary of 1025 needs blank id 1024.
    if (std::uint64_t{c.blank_token_id} + 1 != c.vocab_size) {
        return import_refusal(fmt::format("parakeet-tdt blank_token_id {} must be the last vocab slot (vocab_size {})", c.blank_token_id, c.vocab_size));
    }
    if (c.num_decoder_layers != 2) return import_refusal(fmt::format("parakeet-tdt importer supports the 2-layer LSTM predictor only, got {}", c.num_decoder_layers));
    return {};
}


// Tries full names first, then the subsampling and LSTM prefixes, then the encoder layers. The
// empty result covers unknown names and tensors that the variant does not take, and it is not an
// error in itself.
std::optional<MappedTensorName> map_parakeet_tensor_name(std::string_view name, ParakeetVariant variant) {
    for (const auto& row : kFixedNames) {
        if (row.variant == variant && name == row.checkpoint) return MappedTensorName{std::string(row.pack), row.storage};
    }
    // The rest of the name is kept as it is, so encoder.subsampling.layers.0.weight becomes
    // enc.sub.layers.0.weight. The 20 is the length of the prefix and must change along with it,
    // as must the 13 for "decoder.lstm." below.
    if (name.starts_with("encoder.subsampling.")) return MappedTensorName{"enc.sub." + std::string(name.substr(20)), F32};
    if (variant == ParakeetVariant::Tdt && name.starts_with("decoder.lstm.")) return map_lstm(name.substr(13));
    constexpr std::string_view kLayers = "encoder.layers.";
    if (!name.starts_with(kLayers)) return std::nullopt;
    name.remove_prefix(kLayers.size());
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // For encoder.layers.3.self_attn.q_proj.weight the part before the dot is "3" and the suffix
    // is self_attn.q_proj.weight, which gives enc.blk.3.attn.q.weight.
    auto layer = layer_number(name.substr(0, dot));
    if (!layer) return std::nullopt;
    const auto suffix = name.substr(dot + 1);
    for (const auto& row : kLayerSuffixes) {
        if (suffix != row.checkpoint) continue;
        const auto storage = variant == ParakeetVariant::Ctc ? std::optional(row.ctc) : row.tdt;
        if (!storage) return std::nullopt;
        return MappedTensorName{fmt::format("enc.blk.{}.{}", *layer, row.pack), *storage};
    }
    return std::nullopt;
}

// Maps and converts the tensors in the order of the checkpoint's table and stops at the first
// failure. The converted bytes of the whole model are held in memory together until the pack is
// written.
std::expected<std::vector<OwnedPackTensor>, LocalSourceImportError> map_parakeet_checkpoint_tensors(const pack_import::MappedSafetensorsFile& weights,
                                                                                                    ParakeetVariant variant, ImportQuantization mode) {
    const auto pack_name = [&](const auto& entry) -> std::optional<std::string> {
        auto mapped = map_parakeet_tensor_name(entry.name, variant);
        return mapped ? std::optional(std::move(mapped->pack_name)) : std::nullopt;
    };
    // Goes over the whole table before the loop, so a name refused here costs no conversion work.
    if (auto names = pack_import::check_pack_tensor_names(weights.table().tensors, pack_name); !names) return std::unexpected(names.error());
    std::set<std::string, std::less<>> seen;
    std::vector<OwnedPackTensor> out;
    for (const auto& entry : weights.table().tensors) {
        auto mapped = map_parakeet_tensor_name(entry.name, variant);
        if (!mapped) continue;
        // Has to come before the conversion, which moves `mapped` away; the set keeps its own copy
        // of the name.
        if (!seen.insert(mapped->pack_name).second) {
            return import_refusal(fmt::format("{} import mapped duplicate destination tensor '{}'", label(variant), mapped->pack_name));
        }
        auto tensor = convert_tensor(weights, entry, std::move(*mapped), variant, mode);
        if (!tensor) return std::unexpected(tensor.error());
        out.push_back(std::move(*tensor));
    }
    return out;
}

std::expected<ParakeetImportOutcome, LocalSourceImportError> convert_local_parakeet_ctc_source_to_runtime_pack(const pack_import::LocalSourceConverterRequest& request) {
    // The last argument tells the shared code which field to report as the blank id; for CTC that
    // is the padding id.
    return convert<ParakeetConfigJson>(request, ParakeetVariant::Ctc, parse_parakeet_ctc_config_json, build_parakeet_ctc_pack_metadata,
                                       [](const ParakeetConfigJson& c) { return c.pad_token_id; });
}

std::expected<ParakeetImportOutcome, LocalSourceImportError> convert_local_parakeet_tdt_source_to_runtime_pack(const pack_import::LocalSourceConverterRequest& request) {
    // TDT has a blank id of its own, which check_parakeet_tdt_config has tied to the last
    // vocabulary slot by the time it is reported.
    return convert<ParakeetTdtConfigJson>(request, ParakeetVariant::Tdt, parse_parakeet_tdt_config_json, build_parakeet_tdt_pack_metadata,
                                          [](const ParakeetTdtConfigJson& c) { return c.blank_token_id; });
}

}  // namespace vestral::models::parakeet
