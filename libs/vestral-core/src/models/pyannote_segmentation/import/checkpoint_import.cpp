/*
 * Turns a local checkpoint folder into a pack: the tensors are read, the filterbank buffers
 * dropped, the shapes checked, and the speaker count worked out from the classifier's width. The
 * window length and powerset go into the metadata that is written beside the tensors. Nothing is
 * written until each check has passed.
 */
#include "models/pyannote_segmentation/import/checkpoint_import.h"

#include <fmt/format.h>

#include "common/utf8_lossy.h"
#include "models/pyannote_segmentation/import/tensor_table.h"
#include "packs/pack_metadata.h"
#include "registry/speaker_segmenter.h"
#include "speaker_packs/speaker_pack_import.h"

namespace vestral::models::pyannote_segmentation {

using pack_import::import_refusal;
using pack_import::LocalSourceImportError;

bool is_pyannote_checkpoint_folder(const std::filesystem::path& folder) {
    return speaker_packs::is_speaker_checkpoint_folder(folder, {"sincnet.conv1d.0.filterbank.low_hz_", "classifier.weight"});
}

std::expected<std::filesystem::path, LocalSourceImportError> convert_local_pyannote_source_to_pack(const pack_import::LocalSourceConverterRequest& r) {
    auto raw = speaker_packs::read_checkpoint_weights(r.source_root / "model.safetensors", "pyannote");
    if (!raw) return std::unexpected(raw.error());
    // Dropped before the check and the write, so the same map that was checked is the one stored
    // in the pack.
    std::erase_if(*raw, [](const auto& entry) { return is_filterbank_buffer(entry.first); });
    auto refused = [&](std::string_view why) { return import_refusal(fmt::format("pyannote checkpoint '{}': {}", utf8_lossy_path(r.source_root), why)); };
    auto geometry = check_pyannote_tensors(*raw);
    if (!geometry) return refused(geometry.error().message);
    // Searches upwards for the speaker count whose powerset matches the classifier. With two at a
    // time, 2 speakers give 1 + 2 + 1 = 4 classes and 3 give 1 + 3 + 3 = 7, so a 7-class
    // classifier stops at 3.
    std::uint32_t speakers = kSpeakersPerFrame;
    while (registry::powerset_class_count(speakers, kSpeakersPerFrame) < geometry->classes) ++speakers;
    // The loop stops at the first count that is large enough, not necessarily equal: 5 classes
    // stop at 3 speakers, whose 7 differ, and are refused.
    if (registry::powerset_class_count(speakers, kSpeakersPerFrame) != geometry->classes) {
        return refused(fmt::format("a classifier of {} classes is not the powerset of local speakers taken at most {} at a time", geometry->classes,
                                   kSpeakersPerFrame));
    }
    if (geometry->frames(kWindowSamples) == 0) return refused("its convolutions leave no frame of a 10 s window");
    ggml_runtime::PackMetadataMap m;
    ggml_runtime::put_pack_metadata_u32(m, kWindowSamplesKey, kWindowSamples);
    ggml_runtime::put_pack_metadata_u32(m, kSpeakersKey, speakers);
    ggml_runtime::put_pack_metadata_u32(m, kSpeakersPerFrameKey, kSpeakersPerFrame);
    return speaker_packs::write_speaker_pack(r, {kFamily, kArchitecture}, *raw, std::move(m));
}

}  // namespace vestral::models::pyannote_segmentation
