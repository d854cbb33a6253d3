#pragma once
// The seeded checkpoint folders of make_checkpoint.py, written once per content of the scripts
// that make them, imported into packs once per test program, and their reference records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../nn/nn_fixture.h"
#include "checkpoint_pack.h"
#include "models/wav2vec2_ctc/import/checkpoint_import.h"
#include "script_folder.h"
#include "test_support.h"

namespace vestral::models::wav2vec2_ctc::test {

// Written once for each content of the scripts that make it, shared by the test processes.
inline const testing::ScriptFolder& made_folder() {
    static const testing::ScriptFolder made = testing::checked_script_folder("vestral-wav2vec2-checkpoint", VESTRAL_TEST_SOURCE_DIR, "make_checkpoint.py", {std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "overfit.safetensors"}, {"torch", "torchaudio"});
    return made;
}

// The variant's checkpoint folder: "a", "b", "c5" or "c4".
inline std::filesystem::path checkpoint_folder(const std::string& variant) { return variant == "a" ? made_folder().path : made_folder().path / variant; }
inline bool torch_available() { return made_folder().ready; }

inline pack_import::LocalSourceConverterRequest import_request(const std::filesystem::path& source, const std::filesystem::path& output,
                                                              pack_import::ImportQuantization q = pack_import::ImportQuantization::None) {
    return testing::local_import_request("tiny-wav2vec2", source, output, q);
}

// Each variant imported once per test program when first asked for, unquantized or with q8_0.
inline std::filesystem::path imported_pack(const std::string& variant, pack_import::ImportQuantization q = pack_import::ImportQuantization::None) {
    static testing::ImportedPacks made;
    return made.get(variant + (q == pack_import::ImportQuantization::None ? "" : "-q"),
                    [&](const auto& out) { return convert_local_wav2vec2_ctc_source_to_runtime_pack(import_request(checkpoint_folder(variant), out, q)); });
}

inline const nn::test::Goldens& reference() {
    static const nn::test::Goldens goldens((made_folder().path / "reference.bin").string());
    return goldens;
}

// The samples of a float WAV make_checkpoint.py writes: "hello" or "morning".
inline std::vector<float> clip_samples(const std::string& clip = "hello") { return testing::float_wav_samples(made_folder().path / (clip + ".wav")); }

using Wav2Vec2Checkpoint = testing::ScriptFolderTest<made_folder>;

}  // namespace vestral::models::wav2vec2_ctc::test
