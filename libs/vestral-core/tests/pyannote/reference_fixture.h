#pragma once
// The seeded pyannote checkpoint folders and torch reference of make_reference.py, written once per
// content of the scripts that make them, and their packs imported once per test program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../nn/nn_fixture.h"
#include "checkpoint_pack.h"
#include "models/pyannote_segmentation/import/checkpoint_import.h"
#include "reference_area.h"

namespace vestral::models::pyannote_segmentation::test {

inline testing::ReferenceArea& area() {
    static testing::ReferenceArea made("vestral-pyannote-reference", VESTRAL_TEST_SOURCE_DIR,
                                       {"pyannote_torch.py", "train_tiny.py", "tiny_segmenter.safetensors", "../speaker/make_fixtures.py"});
    return made;
}
inline const testing::ScriptFolder& made_folder() { return area().folder(); }
using PyannoteReference = testing::ScriptFolderTest<made_folder>;

inline const nn::test::Goldens& reference() {
    static const nn::test::Goldens goldens(area().file("reference.bin").string());
    return goldens;
}

// "published" or "tiny", imported once per test program.
inline std::filesystem::path imported_pack(const std::string& variant) { return area().pack("pyannote", variant, convert_local_pyannote_source_to_pack); }

}  // namespace vestral::models::pyannote_segmentation::test
