#pragma once
// The seeded pyannote checkpoint folders and torch reference of make_reference.py, written once per
// content of the scripts that make them, and their packs imported once per test program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../nn/nn_fixture.h"
#include "checkpoint_pack.h"
#include "models/pyannote_segmentation/import/checkpoint_import.h"
#include "script_folder.h"

namespace vestral::models::pyannote_segmentation::test {

inline const testing::ScriptFolder& made_folder() {
    const std::filesystem::path here = VESTRAL_TEST_SOURCE_DIR;
    static const testing::ScriptFolder made = testing::checked_script_folder(
        "vestral-pyannote-reference", here, "make_reference.py",
        {here / "pyannote_torch.py", here / "train_tiny.py", here / "tiny_segmenter.safetensors", here / "../speaker/make_fixtures.py"},
        {"torch", "torchaudio"});
    return made;
}
using PyannoteReference = testing::ScriptFolderTest<made_folder>;

inline const nn::test::Goldens& reference() {
    static const nn::test::Goldens goldens((made_folder().path / "reference.bin").string());
    return goldens;
}

// "published" or "tiny", imported once per test program.
inline std::filesystem::path imported_pack(const std::string& variant) {
    static testing::ImportedPacks made;
    return made.get(variant, [&](const auto& out) {
        return convert_local_pyannote_source_to_pack(testing::local_import_request("pyannote-" + variant, made_folder().path / variant, out));
    });
}

}  // namespace vestral::models::pyannote_segmentation::test
