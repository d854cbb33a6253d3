/*
 * Converts a checkpoint folder into a pack. The config gives the geometry, the tensors are tidied
 * and checked against it, and the pack is written only after that check has passed, so a mismatch
 * leaves no pack from this call.
 */
#include "models/redimnet/import/checkpoint_import.h"

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/utf8_lossy.h"
#include "models/redimnet/import/tensor_table.h"
#include "speaker_packs/speaker_pack_import.h"

namespace vestral::models::redimnet {
namespace {

using pack_import::import_refusal;
using pack_import::LocalSourceImportError;

// 1 MiB, a cap on how much of the config file is read into memory.
constexpr std::uint64_t kMaxConfigBytes = 1u << 20;

}  // namespace

bool is_redimnet_checkpoint_folder(const std::filesystem::path& folder) {
    return speaker_packs::is_speaker_checkpoint_folder(folder, {"stem.0.weight", "fin_wght1d.w"}, {}, "model_config.json");
}

std::expected<std::filesystem::path, LocalSourceImportError> convert_local_redimnet_source_to_pack(const pack_import::LocalSourceConverterRequest& r) {
    const std::filesystem::path config_file = r.source_root / "model_config.json";
    auto text = read_file(config_file, kMaxConfigBytes);
    if (!text) return std::unexpected(LocalSourceImportError::io(config_file, text.error()));
    auto geometry = geometry_from_config_text(*text);
    if (!geometry) return import_refusal(fmt::format("redimnet checkpoint '{}': {}", utf8_lossy_path(r.source_root), geometry.error()));
    auto raw = speaker_packs::read_checkpoint_weights(r.source_root / "model.safetensors", "redimnet");
    if (!raw) return std::unexpected(raw.error());
    // Both clean-ups must come before the shape check, which sees the tensors exactly as they will
    // be written.
    std::erase_if(*raw, [](const auto& entry) { return is_training_only(entry.first); });
    drop_leading_unit_dims(*raw);
    // The shapes themselves are not needed here; the check serves as proof that config and weights
    // agree.
    if (auto shapes = check_redimnet_tensors(*raw, *geometry); !shapes) {
        return import_refusal(fmt::format("redimnet checkpoint '{}': {}", utf8_lossy_path(r.source_root), shapes.error().message));
    }
    ggml_runtime::PackMetadataMap metadata;
    put_geometry_metadata(metadata, *geometry);
    return speaker_packs::write_speaker_pack(r, {kFamily, kArchitecture}, *raw, std::move(metadata));
}

}  // namespace vestral::models::redimnet
