#pragma once
// The seeded WeSpeaker checkpoint folders and torch reference of make_reference.py, written once
// per content of the scripts that make them, and their packs imported once per test program.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "../nn/nn_fixture.h"
#include "checkpoint_pack.h"
#include "models/wespeaker_resnet/import/checkpoint_import.h"
#include "script_folder.h"

namespace vestral::models::wespeaker_resnet::test {

inline const testing::ScriptFolder& made_folder() {
    static const testing::ScriptFolder made = testing::checked_script_folder(
        "vestral-wespeaker-reference", VESTRAL_TEST_SOURCE_DIR, "make_reference.py",
        {std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "wespeaker_torch.py", std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "tiny_embedder.safetensors",
         std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "../speaker/make_fixtures.py"},
        {"torch", "torchaudio"});
    return made;
}
using WespeakerReference = testing::ScriptFolderTest<made_folder>;

inline const nn::test::Goldens& reference() {
    static const nn::test::Goldens goldens((made_folder().path / "reference.bin").string());
    return goldens;
}

// "published", "original" or "tiny", imported once per test program.
inline std::filesystem::path imported_pack(const std::string& variant) {
    static testing::ImportedPacks made;
    return made.get(variant, [&](const auto& out) {
        return convert_local_wespeaker_source_to_pack(testing::local_import_request("wespeaker-" + variant, made_folder().path / variant, out));
    });
}

// The samples of one of the speaker fixtures' PCM16 WAV files.
inline std::vector<float> fixture_samples(const std::string& name) { return testing::pcm16_wav_samples(made_folder().path / "speaker" / name); }

using testing::cosine;

}  // namespace vestral::models::wespeaker_resnet::test
