/*
 * Converts a checkpoint folder into a runtime pack. The output extension, config.json, tokens.txt
 * and the mapped model.safetensors are handled first, with their failures gathered in one place,
 * and no tensor is touched until that has succeeded. All tensor names are then compacted and
 * checked, after which import_tensor turns each entry into owned bytes with a storage type and
 * dims. The pack is written last, from metadata, tokens and tensors held in memory together, so a
 * refusal in an earlier step comes before the writer is called.
 */
#include "models/xasr_zipformer/import/checkpoint_import.h"

#include <fmt/format.h>

#include <set>

#include "arch/builtin_inventory.h"
#include "arch/debug_form.h"
#include "common/file_io.h"
#include "common/first_failure.h"
#include "common/text.h"
#include "common/unicode_trim.h"
#include "json/value.h"
#include "models/xasr_zipformer/import/metadata.h"
#include "models/xasr_zipformer/import/tensor_contract.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/converter_request_checks.h"
#include "pack_import/imported_pack.h"
#include "pack_import/safetensors.h"
#include "pack_import/tensor_bytes.h"
#include "packs/gguf_metadata.h"
#include "packs/owned_pack_tensor.h"
#include "packs/pack_metadata.h"

namespace vestral::models::xasr_zipformer {

namespace {

using ggml_runtime::GgufPackTensorType;
using ggml_runtime::OwnedPackTensor;
using pack_import::LocalSourceImportError;
using pack_import::import_refusal;
using pack_import::import_write_refusal;

constexpr std::size_t kMaxCompactName = 63;

// Anything that is not a matrix stays f32, and so does a matrix whose name marks it as a norm,
// scale, bypass, bias or the decoder embedding. The name tests match anywhere in the string, so a
// new tensor whose name merely contains \"norm\" is kept as f32 too.
bool kept_as_f32(std::string_view name, std::size_t rank) {
    return name.ends_with(".bias") || name.find("norm") != std::string_view::npos || name.find("_scale") != std::string_view::npos ||
           name.find("bypass") != std::string_view::npos || name == "decoder.embedding.weight" || rank != 2;
}

std::expected<OwnedPackTensor, LocalSourceImportError> import_tensor(const pack_import::MappedSafetensorsFile& checkpoint,
                                                                     const pack_import::SafetensorsTensorEntry& t, std::string compact,
                                                                     pack_import::ImportQuantization quantization) {
    // A scalar has no axis the runtime could index; the published norms store [1].
    if (t.shape.empty()) return import_refusal(fmt::format("xasr-zipformer tensor '{}' has no dimensions", t.name));
    std::vector<std::uint64_t> dims(t.shape.begin(), t.shape.end());
    // Safetensors lists the slowest axis first and GGUF the fastest, so a [512, 256] matrix
    // becomes [256, 512] with its values in the same order. From here on dims[0] is the row
    // length, which the block size tests below depend on. Tensors without the .weight suffix keep
    // their order.
    if (t.name.ends_with(".weight") && dims.size() >= 2) std::reverse(dims.begin(), dims.end());
    OwnedPackTensor out{std::move(compact), dims, {}, GgufPackTensorType::F32};
    const bool f32 = kept_as_f32(t.name, dims.size());
    const bool quantized = !f32 && quantization != pack_import::ImportQuantization::None && t.name.ends_with(".weight") && dims[0] % 32 == 0;
    if (quantized) {
        // Q8_0 packs blocks of 32 values, while other quantized types may need rows in multiples
        // of 256. Encoder matrices take Q8_0 whatever was requested. Elsewhere a row of 512 takes
        // the requested type, a row of 320 falls back to Q8_0 (320 % 256 = 64), and a row of 100
        // is not quantized at all (100 % 32 = 4).
        out.type = t.name.starts_with("encoder.") || dims[0] % 256 != 0 ? GgufPackTensorType::Q8_0 : pack_import::quantized_import_type(quantization);
        auto bytes = pack_import::quantized_entry_bytes("xasr-zipformer", t.name, {}, checkpoint, t, out.type, dims);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        out.bytes = std::move(*bytes);
    } else if (f32) {
        auto values = pack_import::read_safetensors_f32_values(checkpoint, t);
        if (!values) return std::unexpected(values.error());
        out.bytes = pack_import::f32_bytes(*values);
    } else {
        // Matrices left over come here: no quantization requested, a row length that is not a
        // multiple of 32, or a name without the .weight suffix.
        auto halves = pack_import::read_safetensors_f16_bytes(checkpoint, t);
        if (!halves) return std::unexpected(halves.error());
        out.type = GgufPackTensorType::F16;
        out.bytes = std::move(*halves);
    }
    return out;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> parse_xasr_tokens_txt(std::string_view text, std::uint64_t vocab_size) {
    if (!is_valid_utf8(text)) return std::unexpected(std::string("xasr-zipformer tokens.txt is not valid UTF-8"));
    // One slot per id is allocated before any line is read, so the caller must have bounded
    // vocab_size; the converter runs check_xasr_config first.
    std::vector<std::string> tokens(vocab_size);
    std::vector<bool> filled(vocab_size);
    std::uint64_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        // A last line without a newline ends at the text's size; `start` then lands one past it
        // and the loop stops.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Blank lines count as well, so the number in a message matches the line in the file.
        ++number;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (line.empty()) continue;
        // Searching from the right lets a symbol contain spaces: \"a b 7\" gives symbol \"a b\"
        // and id 7.
        const std::size_t space = line.rfind(' ');
        if (space == std::string_view::npos) {
            return std::unexpected(fmt::format("xasr-zipformer tokens.txt line {} is not '<symbol> <id>': {}", number, arch::debug_quoted_line(line)));
        }
        const std::string_view id_text = trim_unicode_whitespace(line.substr(space + 1));
        auto id = ggml_runtime::parse_decimal_u64(id_text.starts_with('+') ? id_text.substr(1) : id_text);
        if (!id) return std::unexpected(fmt::format("xasr-zipformer tokens.txt line {} has a non-integer id {}", number, arch::debug_quoted_line(id_text)));
        // Symbols past the vocabulary are skipped rather than refused, so a longer table still
        // loads.
        if (*id >= vocab_size) continue;
        tokens[*id] = std::string(line.substr(0, space));
        // Tracked apart from the text because a symbol may be empty. A repeated id overwrites the
        // earlier symbol.
        filled[*id] = true;
    }
    for (std::uint64_t i = 0; i < vocab_size; ++i) {
        if (!filled[i]) return std::unexpected(fmt::format("xasr-zipformer tokens.txt is missing token for id {}", i));
    }
    return tokens;
}

// Tests only that both keys are present, not their types or values; text that does not parse as
// JSON gives false.
bool is_xasr_checkpoint_config(std::string_view config) {
    auto value = json::from_text<json::Value>(config);
    return value && value->as_object() && value->find("encoder_dims") && value->find("decode_chunk_len");
}

std::expected<std::filesystem::path, LocalSourceImportError> convert_local_xasr_zipformer_source_to_runtime_pack(
    const pack_import::LocalSourceConverterRequest& r) {
    const auto refused = [](std::string message) { return LocalSourceImportError::text(std::move(message)); };
    const std::filesystem::path tokens_path = r.source_root / "tokens.txt";
    FirstFailure<LocalSourceImportError> run;
    run.take([&] { return pack_import::check_pack_output_extension(r.output_path); });
    const auto config = run.take([&] { return pack_import::read_checkpoint_json(r.source_root / "config.json", parse_xasr_config_json); });
    run.take([&] { return check_xasr_config(config); }, refused);
    const auto tokens_bytes = run.take([&] { return read_file(tokens_path, pack_import::kCheckpointTextMaxBytes); }, [&](const auto& e) { return LocalSourceImportError::io(tokens_path, e); });
    auto tokens = run.take([&] { return parse_xasr_tokens_txt(tokens_bytes, config.vocab_size); }, refused);
    std::optional<pack_import::MappedSafetensorsFile> checkpoint;
    run.put(checkpoint, [&] { return pack_import::open_mapped_safetensors_at(r.source_root / "model.safetensors"); });
    // `checkpoint` is empty until the file has been mapped, so this return must stay ahead of the
    // first dereference below.
    if (!run) return std::move(run).failure();

    // Every name is checked before any tensor is converted.
    std::set<std::string, std::less<>> seen;
    for (const auto& t : checkpoint->table().tensors) {
        const std::string compact = compact_xasr_tensor_name(t.name);
        if (compact.size() > kMaxCompactName) {
            return import_refusal(fmt::format("xasr-zipformer compacted name '{}' ({} bytes) exceeds the GGUF {}-byte limit (from '{}')", compact, compact.size(),
                                              kMaxCompactName, t.name));
        }
        // Compaction can map two source names to one, and the pack could not tell such tensors
        // apart.
        if (!seen.insert(compact).second) return import_refusal(fmt::format("xasr-zipformer name compaction collided on '{}' (from '{}')", compact, t.name));
    }
    std::vector<OwnedPackTensor> tensors;
    for (const auto& t : checkpoint->table().tensors) {
        auto tensor = import_tensor(*checkpoint, t, compact_xasr_tensor_name(t.name), r.quantization);
        if (!tensor) return std::unexpected(std::move(tensor.error()));
        tensors.push_back(std::move(*tensor));
    }

    ggml_runtime::PackMetadataMap m;
    // A variant of nothing but whitespace counts as not given, so it adds nothing to the model id.
    const std::optional<std::string_view> variant =
        r.variant && !trim_unicode_whitespace(*r.variant).empty() ? std::optional<std::string_view>(trim_unicode_whitespace(*r.variant)) : std::nullopt;
    ggml_runtime::put_pack_metadata_string(m, "vestral.model.id", pack_import::format_import_source_name(trim_unicode_whitespace(r.package_id), variant));
    put_xasr_metadata(m, config);
    // The position in this array is the token id, which is why the parser insists on a symbol for
    // each id.
    ggml_runtime::put_pack_metadata_string_array(m, "tokenizer.ggml.tokens", std::move(tokens));
    pack_import::put_provenance_metadata(m, r);
    const auto pack_tensors = ggml_runtime::pack_tensor_views(tensors);
    auto written = pack_import::write_imported_pack(r.output_path, pack_import::BuiltinArchitecture{"xasr-zipformer-transducer"}, m, pack_tensors,
                                                    arch::builtin_inventory());
    if (!written) return import_write_refusal(written.error().os_error, fmt::format("xasr-zipformer GGUF writer failed for '{}': {}", r.output_path.string(), written.error().message));
    return r.output_path;
}

}  // namespace vestral::models::xasr_zipformer
