#pragma once
// The seeded checkpoint folder of make_checkpoint.py, written once per content of the scripts
// that make it, imported into packs once per test program, its reference records and its clips.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../nn/nn_fixture.h"
#include "checkpoint_pack.h"
#include "models/moonshine/checkpoint_import.h"
#include "script_folder.h"
#include "test_support.h"

namespace vestral::models::moonshine::test {

// Written once for each content of the scripts that make it, shared by the test processes.
inline const testing::ScriptFolder& made_folder() {
    static const testing::ScriptFolder made =
        testing::checked_script_folder("vestral-moonshine-checkpoint", VESTRAL_TEST_SOURCE_DIR, "make_checkpoint.py",
                                       {VESTRAL_TEST_SOURCE_DIR "/overfit.safetensors", VESTRAL_TEST_SOURCE_DIR "/../../../../scripts/greedy_steps.py",
                                        VESTRAL_TEST_SOURCE_DIR "/../../../../scripts/overfit_training.py"});
    return made;
}

inline const std::filesystem::path& checkpoint_folder() { return made_folder().path; }

// False when the folder is not there and torch cannot write it.
inline bool torch_available() { return made_folder().ready; }

inline pack_import::LocalSourceConverterRequest import_request(const std::filesystem::path& output, pack_import::ImportQuantization q,
                                                              const std::string& variant = "") {
    return testing::local_import_request("tiny-moonshine", checkpoint_folder() / variant, output, q);
}

// The folder ("random": the one without the chain) imported with f32 or q8_0 weights, each once
// per test program when first asked for.
inline std::filesystem::path imported_pack(const std::string& storage, const std::string& variant = "") {
    static testing::ImportedPacks made;
    const auto q = storage == "q8_0" ? pack_import::ImportQuantization::Q8_0 : pack_import::ImportQuantization::None;
    return made.get(variant + (storage == "q8_0" ? storage : "f32"),
                    [&](const auto& out) { return convert_local_moonshine_source_to_runtime_pack(import_request(out, q, variant)); });
}

inline const nn::test::Goldens& reference() {
    static const nn::test::Goldens goldens((checkpoint_folder() / "reference.bin").string());
    return goldens;
}

// The samples of a mono float WAV as make_checkpoint.py writes it.
inline std::vector<float> wav_samples(const std::string& clip) { return testing::float_wav_samples(checkpoint_folder() / ("chirp_" + clip + ".wav")); }

using testing::relative_error;

}  // namespace vestral::models::moonshine::test
