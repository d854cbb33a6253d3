#pragma once
// The seeded checkpoint folder of make_checkpoint.py, written once per test program, imported
// into a pack, and its float WAV samples.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../nn/nn_fixture.h"
#include "checkpoint_pack.h"
#include "models/qwen/checkpoint_import.h"
#include "test_support.h"

namespace vestral::models::qwen::test {

inline bool torch_available() { return vestral::testing::python_modules_installed({"torch"}); }

// Written once for each content of the scripts that make it, shared by the test processes.
struct CheckpointFolder {
    CheckpointFolder() {
        // Also read by the test programs of other areas.
        const std::string here = VESTRAL_TEST_SOURCE_DIR "/../qwen3_asr";
        const std::string command = "OMP_NUM_THREADS=1 /usr/bin/python3 " + here + "/make_checkpoint.py";
        path = testing::folder_made_once("vestral-qwen3-asr-checkpoint", command,
                                         {here + "/make_checkpoint.py", here + "/make_audio_encoder.py", here + "/overfit.safetensors",
                                          here + "/../qwen_decoder/make_decoder.py", here + "/../../../../scripts/nn_goldens.py",
                                          here + "/../../../../scripts/vnng.py", here + "/../../../../scripts/checkpoint_files.py",
                                          here + "/../../../../scripts/whisper_log_mel.py", here + "/../../../../scripts/greedy_steps.py",
                                          here + "/../../../../scripts/overfit_training.py"});
        if (path.empty()) ADD_FAILURE() << command << " failed";
    }
    std::filesystem::path path;
    const std::filesystem::path& folder() const { return path; }
};

inline const CheckpointFolder& checkpoint_folder() {
    static const CheckpointFolder made;
    return made;
}

inline pack_import::LocalSourceConverterRequest import_request(const std::filesystem::path& source, const std::filesystem::path& output) {
    return testing::local_import_request("tiny-qwen3-asr", source, output);
}

// The seeded folder imported once into a pack (matrices f16).
inline const std::filesystem::path& imported_pack() {
    static testing::ImportedPacks made;
    static const std::filesystem::path path =
        made.get("tiny", [](const auto& out) { return convert_local_qwen_source_to_runtime_pack(import_request(checkpoint_folder().folder(), out)); });
    return path;
}

// make_forced_aligner.py's folder, written once for each content of the scripts behind it.
inline const std::filesystem::path& aligner_folder() {
    static const std::filesystem::path made = [] {
        const std::string here = VESTRAL_TEST_SOURCE_DIR "/../qwen3_asr";
        const std::string scripts = here + "/../../../../scripts";
        const std::string command = "OMP_NUM_THREADS=1 /usr/bin/python3 " + here + "/make_forced_aligner.py";
        std::filesystem::path path = testing::folder_made_once("vestral-qwen3-forced-aligner", command,
                                                            {here + "/make_forced_aligner.py", here + "/make_checkpoint.py", here + "/make_audio_encoder.py",
                                                             here + "/../qwen_decoder/make_decoder.py", scripts + "/nn_goldens.py", scripts + "/vnng.py",
                                                             scripts + "/checkpoint_files.py", scripts + "/whisper_log_mel.py",
                                                             scripts + "/greedy_steps.py", scripts + "/overfit_training.py"});
        if (path.empty()) ADD_FAILURE() << command << " failed";
        return path;
    }();
    return made;
}

struct AlignerStorage {
    const char* name;
    pack_import::ImportQuantization quantization;
    double tolerance;
};
// The reference rounds the matrices as stored, so the f16 pack's run is held to f32 accuracy.
inline constexpr AlignerStorage kAlignerF16{"f16", pack_import::ImportQuantization::None, 1e-4};
inline constexpr AlignerStorage kAlignerQ8{"q8_0", pack_import::ImportQuantization::Q8_0, 3e-2};

// The aligner folder imported once per storage.
inline std::filesystem::path aligner_pack(const AlignerStorage& storage = kAlignerF16) {
    static testing::ImportedPacks made;
    return made.get(storage.name, [&](const auto& out) {
        auto request = test::import_request(aligner_folder(), out);
        request.quantization = storage.quantization;
        return convert_local_qwen_source_to_runtime_pack(request);
    });
}

// The samples of a mono float WAV as make_checkpoint.py writes it.
inline std::vector<float> wav_samples(const std::filesystem::path& path) { return testing::float_wav_samples(path); }

using testing::relative_error;

}  // namespace vestral::models::qwen::test
