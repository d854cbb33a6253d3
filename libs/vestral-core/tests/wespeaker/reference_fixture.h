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
#include "reference_area.h"

namespace vestral::models::wespeaker_resnet::test {

inline testing::ReferenceArea& area() {
    static testing::ReferenceArea made("vestral-wespeaker-reference", VESTRAL_TEST_SOURCE_DIR,
                                       {"wespeaker_torch.py", "tiny_embedder.safetensors", "../speaker/make_fixtures.py"});
    return made;
}
inline const testing::ScriptFolder& made_folder() { return area().folder(); }
using WespeakerReference = testing::ScriptFolderTest<made_folder>;

inline const nn::test::Goldens& reference() {
    static const nn::test::Goldens goldens(area().file("reference.bin").string());
    return goldens;
}

// "published", "original" or "tiny", imported once per test program.
inline std::filesystem::path imported_pack(const std::string& variant) { return area().pack("wespeaker", variant, convert_local_wespeaker_source_to_pack); }

// The samples of one of the speaker fixtures' PCM16 WAV files.
inline std::vector<float> fixture_samples(const std::string& name) { return testing::pcm16_wav_samples(made_folder().path / "speaker" / name); }

using testing::cosine;

}  // namespace vestral::models::wespeaker_resnet::test
