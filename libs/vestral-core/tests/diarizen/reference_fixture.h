#pragma once
// The seeded DiariZen checkpoint folders and torch reference of make_reference.py, written once per
// content of the scripts that make them, and their weights read as the runtime takes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../nn/nn_fixture.h"
#include "checkpoint_pack.h"
#include "common/file_io.h"
#include "json/record.h"
#include "models/diarizen_segmentation/import/checkpoint_import.h"
#include "models/diarizen_segmentation/import/tensor_table.h"
#include "models/diarizen_segmentation/runtime/weights.h"
#include "packs/pack_metadata.h"
#include "reference_area.h"
#include "speaker_packs/speaker_pack_import.h"

namespace vestral::models::diarizen_segmentation::test {

inline testing::ReferenceArea& area() {
    static testing::ReferenceArea made("vestral-diarizen-reference", VESTRAL_TEST_SOURCE_DIR, {"diarizen_torch.py"});
    return made;
}
inline const testing::ScriptFolder& made_folder() { return area().folder(); }
using DiariZenReference = testing::ScriptFolderTest<made_folder>;

inline const nn::test::Goldens& reference() {
    static const nn::test::Goldens goldens(area().file("reference.bin").string());
    return goldens;
}

// The WavLM configuration the script wrote beside a checkpoint.
inline speaker_packs::WavLmConfig folder_config(const std::string& variant) {
    std::ifstream in(made_folder().path / variant / "wavlm_config.json");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    auto config = json::from_text<speaker_packs::WavLmConfig>(text);
    EXPECT_TRUE(config) << variant;
    return config ? *config : speaker_packs::WavLmConfig{};
}

// A checkpoint's tensors under their pack names, as the importer renames them.
inline speaker_packs::EmbedderWeights compact_tensors(const std::string& variant) {
    auto bytes = read_file(made_folder().path / variant / "model.safetensors", 1ull << 30);
    EXPECT_TRUE(bytes) << variant;
    if (!bytes) return {};
    auto raw = speaker_packs::read_raw_safetensors_weights(std::span(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()));
    EXPECT_TRUE(raw) << (raw ? "" : raw.error().message);
    if (!raw) return {};
    auto compact = compact_diarizen_checkpoint(std::move(*raw));
    EXPECT_TRUE(compact) << (compact ? "" : compact.error());
    return compact ? std::move(*compact) : speaker_packs::EmbedderWeights{};
}

// The weights of a reduced checkpoint, as a pack of its geometry would give them.
inline DiariZenWeights folder_weights(const std::string& variant, std::uint64_t window_samples) {
    auto w = prepare_diarizen_weights(compact_tensors(variant), folder_config(variant), window_samples);
    EXPECT_TRUE(w) << (w ? "" : w.error().message);
    return w ? std::move(*w) : DiariZenWeights{};
}

// The reduced checkpoint written as a pack of its geometry in `dir`, matrices in f16, for a window.
inline std::filesystem::path reduced_pack(const std::filesystem::path& dir, std::uint64_t window_samples) {
    ggml_runtime::PackMetadataMap m;
    ggml_runtime::put_pack_metadata_u32(m, "diarizen.window_samples", static_cast<std::uint32_t>(window_samples));
    ggml_runtime::put_pack_metadata_string(m, "diarizen.wavlm_config_json", json::to_text(folder_config("reduced")));
    const auto request = testing::local_import_request("diarizen-reduced", made_folder().path / "reduced", dir / "reduced.vstr");
    auto written = speaker_packs::write_speaker_pack(request, {kFamily, kArchitecture, {}, true}, compact_tensors("reduced"), std::move(m));
    EXPECT_TRUE(written) << (written ? "" : written.error().message);
    return request.output_path;
}

// The published checkpoint imported once per test program.
inline std::filesystem::path published_pack() { return area().pack("diarizen", "published", convert_local_diarizen_source_to_pack); }

}  // namespace vestral::models::diarizen_segmentation::test
