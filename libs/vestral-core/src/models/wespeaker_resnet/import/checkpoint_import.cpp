/*
 * Recognises a checkpoint folder and converts it into a speaker pack. The tensors are read,
 * renamed to their published names and filtered, then checked against the tensor table before the
 * pack is written, so a checkpoint with wrong shapes is refused first.
 */
#include "models/wespeaker_resnet/import/checkpoint_import.h"

#include <fmt/format.h>

#include "common/utf8_lossy.h"
#include "models/wespeaker_resnet/import/tensor_table.h"
#include "speaker_packs/speaker_pack_import.h"

namespace vestral::models::wespeaker_resnet {
namespace {

using pack_import::import_refusal;
using pack_import::LocalSourceImportError;

std::expected<speaker_packs::EmbedderWeights, LocalSourceImportError> published_weights(const std::filesystem::path& file) {
    auto raw = speaker_packs::read_checkpoint_weights(file, "wespeaker");
    if (!raw) return std::unexpected(raw.error());
    speaker_packs::EmbedderWeights kept;
    for (auto& [name, tensor] : *raw) {
        // A view into the map's key, which is why the name is copied into a new string when
        // stored.
        const std::string_view published = published_name(name);
        if (is_training_only(published)) continue;
        // "conv1.weight" and "resnet.conv1.weight" both map to "conv1.weight". Keeping either one
        // would be arbitrary, so the import is refused.
        if (!kept.emplace(std::string(published), std::move(tensor)).second) {
            return import_refusal(fmt::format("wespeaker checkpoint '{}' holds '{}' with and without the resnet. prefix", utf8_lossy_path(file), published));
        }
    }
    return kept;
}

}  // namespace

bool is_wespeaker_checkpoint_folder(const std::filesystem::path& folder) {
    return speaker_packs::is_speaker_checkpoint_folder(folder, {"conv1.weight", "seg_1.weight", "layer1.0.conv1.weight"}, "resnet.");
}

std::expected<std::filesystem::path, LocalSourceImportError> convert_local_wespeaker_source_to_pack(const pack_import::LocalSourceConverterRequest& r) {
    auto weights = published_weights(r.source_root / "model.safetensors");
    if (!weights) return std::unexpected(weights.error());
    // The geometry itself isn't passed on; the call serves as the check on names and shapes.
    auto geometry = check_wespeaker_tensors(*weights);
    if (!geometry) return import_refusal(fmt::format("wespeaker checkpoint '{}': {}", utf8_lossy_path(r.source_root), geometry.error().message));
    return speaker_packs::write_speaker_pack(r, {kFamily, kArchitecture}, *weights);
}

}  // namespace vestral::models::wespeaker_resnet
