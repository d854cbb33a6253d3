/*
 * Recognises a SenseVoice checkpoint folder and converts it into a GGUF pack. The conversion reads
 * the weights, the normalisation statistics, the tokenizer and the config, derives the geometry
 * from tensor shapes, checks the sources against each other, then converts the tensors and writes
 * them with the metadata. Its steps report to one FirstFailure object, which is tested before
 * anything is written. Their order matters, since later steps use the mapped weights, the piece
 * count and the geometry from earlier ones.
 */
#include "models/sensevoice/checkpoint_import.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/first_failure.h"
#include "arch/builtin_inventory.h"
#include "common/file_io.h"
#include "common/utf8_lossy.h"
#include "models/sensevoice/import_sources.h"
#include "models/sensevoice/tensor_mapping.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/converter_request_checks.h"
#include "pack_import/imported_pack.h"
#include "pack_import/pack_tensor_names.h"
#include "pack_import/tensor_bytes.h"
#include "packs/gguf_tensor_index.h"

namespace vestral::models::sensevoice {

namespace {

namespace fs = std::filesystem;
using pack_import::ImportQuantization;
using pack_import::LocalSourceImportError;
using ggml_runtime::GgufPackTensorType;
using ggml_runtime::OwnedPackTensor;
using pack_import::import_refusal;
using pack_import::import_write_refusal;

constexpr std::string_view kArchitecture = "sensevoice-sanm-ctc";
// count_layers takes the presence of this weight as the mark of a layer.
constexpr std::string_view kQkvSuffix = "self_attn.linear_q_k_v.weight";

// The folder's one SentencePiece model, none when there is not exactly one.
std::optional<fs::path> spm_model_path(const fs::path& folder) {
    // With an error code, the iterator of an unreadable folder starts at its end, so the loop is
    // skipped and the result is none.
    std::error_code ec;
    std::optional<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".bpe.model") || !entry.is_regular_file(ec)) continue;
        if (found) return std::nullopt;
        found = entry.path();
    }
    return found;
}

std::expected<std::string, LocalSourceImportError> read_source(const fs::path& path) {
    // The binary SentencePiece model is read through here too, so the same byte limit applies to
    // it as to the text files.
    auto bytes = read_file(path, pack_import::kCheckpointTextMaxBytes);
    if (!bytes) return import_refusal(fmt::format("sensevoice import cannot read '{}': {}", utf8_lossy_path(path), bytes.error().to_string()));
    return std::move(*bytes);
}

const pack_import::SafetensorsTensorEntry* find_entry(const pack_import::MappedSafetensorsFile& weights, std::string_view name) {
    // A linear scan for an exact name. The pointer refers into the table of weights, so it must
    // not outlive that file.
    for (const auto& e : weights.table().tensors) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

std::uint64_t count_layers(const pack_import::MappedSafetensorsFile& weights, std::string_view prefix) {
    // Layers must be numbered from 0 without gaps: with 0, 1 and 3 present the count is 2. An
    // absent prefix gives 0.
    std::uint64_t n = 0;
    while (find_entry(weights, fmt::format("{}.{}.{}", prefix, n, kQkvSuffix)) != nullptr) ++n;
    return n;
}

GgufPackTensorType quantized_type(std::string_view name, std::uint64_t row, ImportQuantization mode) {
    // The requested type applies to rows divisible by 256 outside the enc. and tp. tensors. There
    // a row of 512 takes it, while a row of 384 falls back to Q8_0.
    return name.starts_with("enc.") || name.starts_with("tp.") || row % 256 != 0 ? GgufPackTensorType::Q8_0 : pack_import::quantized_import_type(mode);
}

std::expected<OwnedPackTensor, LocalSourceImportError> convert_tensor(const pack_import::MappedSafetensorsFile& weights,
                                                                      const pack_import::SafetensorsTensorEntry& entry, std::string name,
                                                                      ImportQuantization mode) {
    // Safetensors lists the outermost dimension first and ggml the innermost, so [1536, 560]
    // becomes {560, 1536} and dims[0] is the row length.
    std::vector<std::uint64_t> dims(entry.shape.rbegin(), entry.shape.rend());
    const bool keep_f32 = sensevoice_tensor_keeps_f32(name);
    // Q8_0 packs rows in blocks of 32 values, so a matrix with rows of 560 is not quantized: 560 %
    // 32 = 16. It ends up as F16, as do tensors that are not rank 2 or not named .weight, unless
    // they must stay F32.
    const bool quantize = !keep_f32 && mode != ImportQuantization::None && dims.size() == 2 && name.ends_with(".weight") && dims[0] % 32 == 0;
    if (quantize) {
        const GgufPackTensorType type = quantized_type(name, dims[0], mode);
        auto bytes = pack_import::quantized_entry_bytes("sensevoice", entry.name, name, weights, entry, type, dims);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return OwnedPackTensor{std::move(name), std::move(dims), std::move(*bytes), type};
    }
    if (keep_f32) {
        auto values = pack_import::read_safetensors_f32_values(weights, entry);
        if (!values) return std::unexpected(values.error());
        return OwnedPackTensor{std::move(name), std::move(dims), pack_import::f32_bytes(*values), GgufPackTensorType::F32};
    }
    auto halves = pack_import::read_safetensors_f16_bytes(weights, entry);
    if (!halves) return std::unexpected(halves.error());
    return OwnedPackTensor{std::move(name), std::move(dims), std::move(*halves), GgufPackTensorType::F16};
}

using pack_import::f32_bytes;

std::expected<ggml_runtime::PackMetadataMap, LocalSourceImportError> build_sensevoice_pack_metadata(const SenseVoiceGeometry& g,
                                                                                                   std::string_view model_id,
                                                                                                   std::vector<std::string> pieces) {
    using namespace ggml_runtime;
    PackMetadataMap m;
    put_pack_metadata_string(m, "vestral.model.id", model_id);
    const PackU32Entry rows[] = {
        {"sensevoice.n_layers", g.n_layers},       {"sensevoice.tp_layers", g.tp_layers},     {"sensevoice.d_model", g.d_model},
        {"sensevoice.n_heads", g.n_heads},         {"sensevoice.ffn_dim", g.ffn_dim},         {"sensevoice.fsmn_kernel", g.fsmn_kernel},
        {"sensevoice.feature_dim", g.feature_dim}, {"sensevoice.vocab_size", g.vocab_size}, {"ctc.blank_token_id", 0},
    };
    // The geometry holds 64-bit counts and the pack 32-bit ones, so a value that does not fit
    // refuses the import instead of being cut off.
    const auto too_wide = put_pack_metadata_u32_entries(m, rows);
    if (too_wide) return import_refusal(fmt::format("sensevoice {} {}: value does not fit target u32", too_wide->key, too_wide->value));
    put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", std::move(pieces));
    return m;
}

std::expected<std::vector<OwnedPackTensor>, LocalSourceImportError> map_sensevoice_checkpoint_tensors(
    const pack_import::MappedSafetensorsFile& weights, ImportQuantization mode) {
    const auto pack_name = [](const auto& entry) { return sensevoice_pack_tensor_name(entry.name); };
    // The names of the whole table are checked before the first tensor is converted.
    if (auto names = pack_import::check_pack_tensor_names(weights.table().tensors, pack_name); !names) return std::unexpected(names.error());
    std::set<std::string, std::less<>> seen;
    std::vector<OwnedPackTensor> out;
    for (const auto& entry : weights.table().tensors) {
        auto name = sensevoice_pack_tensor_name(entry.name);
        if (!name) continue;
        // Two source names that map to one pack name end the import. The set stores its own copy,
        // so the name can be moved into the tensor afterwards.
        if (!seen.insert(*name).second) return import_refusal(fmt::format("sensevoice import mapped duplicate destination tensor '{}'", *name));
        auto tensor = convert_tensor(weights, entry, std::move(*name), mode);
        if (!tensor) return std::unexpected(std::move(tensor.error()));
        out.push_back(std::move(*tensor));
    }
    return out;
}

std::expected<SenseVoiceGeometry, LocalSourceImportError> read_sensevoice_source_geometry(const pack_import::MappedSafetensorsFile& weights,
                                                                                        std::uint64_t n_heads, std::uint64_t pieces) {
    const auto* qkv = find_entry(weights, "encoder.encoders0.0.self_attn.linear_q_k_v.weight");
    if (qkv == nullptr) return import_refusal("sensevoice source is missing the encoders0 input layer");
    // The input layer sits apart under encoders0 and is the 1 here; with encoders.0 to encoders.48
    // present the total is 50.
    const std::uint64_t n_layers = 1 + count_layers(weights, "encoder.encoders");
    const std::uint64_t tp_layers = count_layers(weights, "encoder.tp_encoders");
    constexpr std::string_view kNames[] = {"encoder.encoders0.0.self_attn.linear_out.weight", "encoder.encoders0.0.feed_forward.w_1.weight",
                                           "encoder.encoders0.0.self_attn.fsmn_block.weight", "ctc.ctc_lo.weight", "embed.weight"};
    // Runs parallel to kNames, and the binding below names its elements in that order, so a change
    // to one list needs the same change in the other.
    const pack_import::SafetensorsTensorEntry* found[std::size(kNames)] = {};
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        found[i] = find_entry(weights, kNames[i]);
        if (found[i] == nullptr) return import_refusal(fmt::format("sensevoice source is missing tensor '{}'", kNames[i]));
    }
    const auto& [out, up, fsmn, ctc, embed] = found;
    // Ranks are settled first because the checks below index shape[0] and shape[1].
    for (const auto* m : {qkv, out, up, ctc}) {
        if (m->shape.size() != 2) return import_refusal("sensevoice projection tensors must be rank 2");
    }
    const std::uint64_t d = out->shape[0];
    if (fsmn->shape.size() != 3 || fsmn->shape[0] != d || fsmn->shape[1] != 1) {
        return import_refusal(fmt::format("sensevoice fsmn kernel has unexpected shape {} (want [{}, 1, k])", ggml_runtime::format_dims(fsmn->shape), d));
    }
    // One matrix yields query, key and value together: for a d_model of 512 it must have 1536
    // output rows. Its input width is taken as the feature dimension, because this first layer
    // reads the features.
    if (qkv->shape[0] != 3 * d) return import_refusal(fmt::format("sensevoice qkv output dim {} != 3 * d_model {}", qkv->shape[0], 3 * d));
    // Zero is tested first, as a remainder by zero is undefined.
    if (n_heads == 0 || d % n_heads != 0) return import_refusal(fmt::format("sensevoice attention_heads {} does not divide d_model {}", n_heads, d));
    if (ctc->shape[1] != d) return import_refusal(fmt::format("sensevoice ctc head input dim {} != d_model {}", ctc->shape[1], d));
    // Ties the tokenizer to the head, so that each output row has a piece to stand for it.
    if (ctc->shape[0] != pieces) return import_refusal(fmt::format("sensevoice ctc head vocab {} != spm pieces {}", ctc->shape[0], pieces));
    const std::uint64_t feature_dim = qkv->shape[1];
    if (embed->shape.size() != 2 || embed->shape[1] != feature_dim) {
        return import_refusal(fmt::format("sensevoice prompt embed shape {} does not end in feature dim {}", ggml_runtime::format_dims(embed->shape), feature_dim));
    }
    return SenseVoiceGeometry{.n_layers = n_layers, .tp_layers = tp_layers, .d_model = d, .n_heads = n_heads, .head_dim = d / n_heads,
                              .ffn_dim = up->shape[0], .fsmn_kernel = fsmn->shape[2], .feature_dim = feature_dim,
                              .vocab_size = ctc->shape[0], .blank_token_id = 0};
}

}  // namespace

bool is_sensevoice_checkpoint_folder(const fs::path& folder) {
    // Tests which files exist without opening them, so a folder accepted here can still be refused
    // by the converter. An error while testing a file counts as its absence.
    std::error_code ec;
    for (const char* name : {"model.safetensors", "am.mvn", "config.yaml"}) {
        if (!fs::is_regular_file(folder / name, ec)) return false;
    }
    return spm_model_path(folder).has_value();
}

std::expected<fs::path, LocalSourceImportError> convert_local_sensevoice_source_to_runtime_pack(const pack_import::LocalSourceConverterRequest& request) {
    const fs::path& folder = request.source_root;
    FirstFailure<LocalSourceImportError> run;
    // Comes first, so a wrong extension is found before the weights are mapped.
    run.take([&] { return pack_import::check_pack_output_extension(request.output_path); });
    std::optional<pack_import::MappedSafetensorsFile> weights;
    run.put(weights, [&] { return pack_import::open_mapped_safetensors_at(folder / "model.safetensors"); });
    const auto refused = [](std::string message) { return LocalSourceImportError::text(std::move(message)); };
    const auto mvn_text = run.take([&] { return read_source(folder / "am.mvn"); });
    const auto cmvn = run.take([&] { return parse_sensevoice_am_mvn(mvn_text); }, refused);
    const auto spm_path = spm_model_path(folder);
    if (!spm_path) run.fail(refused(fmt::format("sensevoice import needs exactly one *.bpe.model in '{}'", utf8_lossy_path(folder))));
    // The lambda dereferences spm_path, so it relies on take not running it once the missing model
    // is recorded as a failure. The lambdas that use *weights rely on the same.
    const auto spm = run.take([&] { return read_source(*spm_path); });
    auto pieces = run.take([&] { return read_sensevoice_spm_pieces(std::span(reinterpret_cast<const unsigned char*>(spm.data()), spm.size())); }, refused);
    const auto config = run.take([&] { return read_source(folder / "config.yaml"); });
    const auto heads = run.take([&] { return sensevoice_config_attention_heads(config); }, refused);
    // Needs pieces.size(), so pieces must still be whole here; it is moved away later, in the
    // metadata step.
    const auto geometry = run.take([&] { return read_sensevoice_source_geometry(*weights, heads, pieces.size()); });
    // This loop and the two push_back calls below are not wrapped in take, so they run after a
    // failure as well and must not dereference weights or spm_path.
    for (const auto* v : {&cmvn.neg_mean, &cmvn.inv_stddev}) {
        if (v->size() != geometry.feature_dim) {
            run.fail(refused(fmt::format("sensevoice am.mvn dim {} does not match the model feature dim {}", v->size(), geometry.feature_dim)));
        }
    }
    auto converted = run.take([&] { return map_sensevoice_checkpoint_tensors(*weights, request.quantization); });
    // The normalisation vectors come from am.mvn and not from the safetensors table, so they are
    // appended here, each one feature_dim long.
    converted.push_back({"frontend.cmvn.neg_mean", {geometry.feature_dim}, f32_bytes(cmvn.neg_mean), GgufPackTensorType::F32});
    converted.push_back({"frontend.cmvn.inv_stddev", {geometry.feature_dim}, f32_bytes(cmvn.inv_stddev), GgufPackTensorType::F32});
    const auto metadata = run.take([&] { return build_sensevoice_pack_metadata(geometry, request.package_id, std::move(pieces)); });
    // The gate for the steps above: past it, geometry, metadata and tensors are complete.
    if (!run) return std::move(run).failure();
    // Built from converted, which has to stay alive and unchanged until the writer returns.
    const auto tensors = ggml_runtime::pack_tensor_views(converted);
    auto written = pack_import::write_imported_pack(request.output_path, pack_import::BuiltinArchitecture{std::string(kArchitecture)}, metadata,
                                                    tensors, arch::builtin_inventory());
    if (!written) {
        return import_write_refusal(written.error().os_error, fmt::format("sensevoice GGUF writer failed for '{}': {}", utf8_lossy_path(request.output_path), written.error().message));
    }
    return request.output_path;
}

}  // namespace vestral::models::sensevoice
