#pragma once
// A DiariZen segmentation checkpoint folder (model.safetensors in F32 under the published state-dict
// names) converted into the "compact-v2" pack: the positional convolution's weight norm folded, the
// batch norms' counters left out, the names shortened, the shapes proving the published WavLM
// configuration before it is written, matrices stored in f16 and vectors in f32.
#include <expected>
#include <filesystem>
#include <string>

#include "pack_import/local_source_import_error.h"
#include "pack_import/local_source_request.h"
#include "speaker_packs/embedder_weights.h"

namespace vestral::models::diarizen_segmentation {

// A folder whose model.safetensors holds the relative position table and the hidden-state weights.
bool is_diarizen_checkpoint_folder(const std::filesystem::path& folder);

// Published names to pack names, the positional weight norm folded into one weight.
std::expected<speaker_packs::EmbedderWeights, std::string> compact_diarizen_checkpoint(speaker_packs::EmbedderWeights upstream);

std::expected<std::filesystem::path, pack_import::LocalSourceImportError> convert_local_diarizen_source_to_pack(
    const pack_import::LocalSourceConverterRequest& request);

}  // namespace vestral::models::diarizen_segmentation
