#pragma once
// The recorded embedding sets and cost matrices of make_reference.py with their reference
// clustering and assignment, and the speaker fixtures beside them, written once per content of the
// scripts that make them.
#include <filesystem>

#include "../nn/nn_fixture.h"
#include "checkpoint_pack.h"
#include "script_folder.h"

namespace vestral::diarization::test {

inline const testing::ScriptFolder& made_folder() {
    const std::filesystem::path here = VESTRAL_TEST_SOURCE_DIR;
    static const testing::ScriptFolder made = testing::checked_script_folder(
        "vestral-diarization-reference", here, "make_reference.py",
        {here / "../speaker/make_fixtures.py", here / "../wespeaker/wespeaker_torch.py", here / "../wespeaker/tiny_embedder.safetensors"},
        {"torch", "torchaudio"});
    return made;
}
using DiarizationReference = testing::ScriptFolderTest<made_folder>;

inline const nn::test::Goldens& reference() {
    static const nn::test::Goldens goldens((made_folder().path / "reference.bin").string());
    return goldens;
}

}  // namespace vestral::diarization::test
