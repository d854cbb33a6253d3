#pragma once
// The seeded ReDimNet2 checkpoint folders and torch reference of make_reference.py, written once
// per content of the scripts that make them, and their packs imported once per test program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../nn/nn_fixture.h"
#include "checkpoint_pack.h"
#include "models/redimnet/import/checkpoint_import.h"
#include "reference_area.h"

namespace vestral::models::redimnet::test {

inline const std::filesystem::path kHere = VESTRAL_TEST_SOURCE_DIR;

inline testing::ReferenceArea& area() {
    static testing::ReferenceArea made("vestral-redimnet-reference", VESTRAL_TEST_SOURCE_DIR,
                                       {"redimnet_torch.py", "tiny_embedder.safetensors", "tiny_embedder.json", "../speaker/make_fixtures.py"});
    return made;
}
inline const testing::ScriptFolder& made_folder() { return area().folder(); }
using RedimnetReference = testing::ScriptFolderTest<made_folder>;

inline const nn::test::Goldens& reference() {
    static const nn::test::Goldens goldens(area().file("reference.bin").string());
    return goldens;
}

// "seeded" or "tiny", imported once per test program.
inline std::filesystem::path imported_pack(const std::string& variant) { return area().pack("redimnet", variant, convert_local_redimnet_source_to_pack); }

inline std::vector<float> fixture_samples(const std::string& name) { return testing::pcm16_wav_samples(made_folder().path / "speaker" / name); }

}  // namespace vestral::models::redimnet::test
