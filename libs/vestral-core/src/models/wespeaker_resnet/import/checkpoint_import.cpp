#include "models/wespeaker_resnet/import/checkpoint_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "arch/builtin_inventory.h"
#include "common/file_io.h"
#include "common/utf8_lossy.h"
#include "models/wespeaker_resnet/import/tensor_table.h"
#include "pack_import/checkpoint_files.h"
#include "pack_import/imported_pack.h"
#include "pack_import/safetensors.h"
#include "packs/pack_metadata.h"

namespace vestral::models::wespeaker_resnet {
namespace {

using pack_import::import_refusal;
using pack_import::LocalSourceImportError;

// A checkpoint of the published size is 26 MB; this leaves room for wider variants.
constexpr std::uint64_t kMaxCheckpointBytes = 1ull << 30;

std::expected<speaker_packs::EmbedderWeights, LocalSourceImportError> published_weights(const std::filesystem::path& file) {
    auto bytes = read_file(file, kMaxCheckpointBytes);
    if (!bytes) return std::unexpected(LocalSourceImportError::io(file, bytes.error()));
    auto raw = speaker_packs::read_raw_safetensors_weights(
        std::span(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()));
    if (!raw) return import_refusal(fmt::format("wespeaker checkpoint '{}': {}", utf8_lossy_path(file), raw.error().message));
    speaker_packs::EmbedderWeights kept;
    for (auto& [name, tensor] : *raw) {
        const std::string_view published = published_name(name);
        if (is_training_only(published)) continue;
        if (!kept.emplace(std::string(published), std::move(tensor)).second) {
            return import_refusal(fmt::format("wespeaker checkpoint '{}' holds '{}' with and without the resnet. prefix", utf8_lossy_path(file), published));
        }
    }
    return kept;
}

}  // namespace

bool is_wespeaker_checkpoint_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::exists(folder / "config.json", ec)) return false;
    auto file = pack_import::open_mapped_safetensors_at(folder / "model.safetensors");
    if (!file) return false;
    auto has = [&](std::string_view name) { return file->by_name().contains(name) || file->by_name().contains("resnet." + std::string(name)); };
    return has("conv1.weight") && has("seg_1.weight") && has("layer1.0.conv1.weight");
}

std::expected<std::filesystem::path, LocalSourceImportError> convert_local_wespeaker_source_to_pack(const pack_import::LocalSourceConverterRequest& r) {
    if (auto ok = pack_import::check_pack_output_extension(r.output_path); !ok) return std::unexpected(ok.error());
    auto weights = published_weights(r.source_root / "model.safetensors");
    if (!weights) return std::unexpected(weights.error());
    auto geometry = check_wespeaker_tensors(*weights);
    if (!geometry) return import_refusal(fmt::format("wespeaker checkpoint '{}': {}", utf8_lossy_path(r.source_root), geometry.error().message));

    std::vector<std::vector<unsigned char>> payloads;
    std::vector<ggml_runtime::GgufPackTensor> tensors;
    payloads.reserve(weights->size());
    for (const auto& [name, tensor] : *weights) {
        auto& bytes = payloads.emplace_back(tensor.values.size() * sizeof(float));
        std::memcpy(bytes.data(), tensor.values.data(), bytes.size());
        tensors.push_back({name, std::vector<std::uint64_t>(tensor.shape.rbegin(), tensor.shape.rend()), bytes, ggml_runtime::GgufPackTensorType::F32});
    }
    ggml_runtime::PackMetadataMap m;
    ggml_runtime::put_pack_metadata_string(m, "vestral.model.family", std::string(kFamily));
    ggml_runtime::put_pack_metadata_string(m, "vestral.model.architecture", std::string(kArchitecture));
    ggml_runtime::put_pack_metadata_string(m, "vestral.model.id", pack_import::format_import_source_name(r.package_id, std::nullopt));
    ggml_runtime::put_pack_metadata_string(m, "vestral.source.name", r.source_name);
    ggml_runtime::put_pack_metadata_string(m, "vestral.source.revision", r.source_revision);
    ggml_runtime::put_pack_metadata_string(m, "vestral.license.name", r.license_name);
    ggml_runtime::put_pack_metadata_string(m, "vestral.license.source", r.license_source);
    auto written = pack_import::write_imported_pack(r.output_path, pack_import::ExplicitArchitecture{std::string(kArchitecture)}, m, tensors,
                                                    arch::builtin_inventory());
    if (!written) return import_refusal(fmt::format("wespeaker GGUF writer failed for '{}': {}", utf8_lossy_path(r.output_path), written.error().message));
    return r.output_path;
}

}  // namespace vestral::models::wespeaker_resnet
