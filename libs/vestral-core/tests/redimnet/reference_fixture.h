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
#include "script_folder.h"

namespace vestral::models::redimnet::test {

inline const std::filesystem::path kHere = VESTRAL_TEST_SOURCE_DIR;

inline const testing::ScriptFolder& made_folder() {
    static const testing::ScriptFolder made = testing::checked_script_folder(
        "vestral-redimnet-reference", VESTRAL_TEST_SOURCE_DIR, "make_reference.py",
        {kHere / "redimnet_torch.py", kHere / "tiny_embedder.safetensors", kHere / "tiny_embedder.json", kHere / "../speaker/make_fixtures.py"},
        {"torch", "torchaudio"});
    return made;
}
using RedimnetReference = testing::ScriptFolderTest<made_folder>;

inline const nn::test::Goldens& reference() {
    static const nn::test::Goldens goldens((made_folder().path / "reference.bin").string());
    return goldens;
}

// "seeded" or "tiny", imported once per test program.
inline std::filesystem::path imported_pack(const std::string& variant) {
    static testing::ImportedPacks made;
    return made.get(variant, [&](const auto& out) {
        return convert_local_redimnet_source_to_pack(testing::local_import_request("redimnet-" + variant, made_folder().path / variant, out));
    });
}

inline std::vector<float> fixture_samples(const std::string& name) { return testing::pcm16_wav_samples(made_folder().path / "speaker" / name); }

}  // namespace vestral::models::redimnet::test
