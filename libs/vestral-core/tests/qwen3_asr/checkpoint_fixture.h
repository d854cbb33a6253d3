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
                                         {here + "/make_checkpoint.py", here + "/make_audio_encoder.py", here + "/../qwen_decoder/make_decoder.py",
                                          here + "/../../../../scripts/nn_goldens.py", here + "/../../../../scripts/vnng.py",
                                          here + "/../../../../scripts/checkpoint_files.py", here + "/../../../../scripts/whisper_log_mel.py"});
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
    pack_import::LocalSourceConverterRequest r;
    r.package_id = "tiny-qwen3-asr";
    r.source_root = source;
    r.output_path = output;
    r.source_name = "local:tiny-qwen3-asr";
    r.source_revision = "local";
    r.license_name = "unspecified";
    r.license_source = "unspecified";
    return r;
}

// The seeded folder imported once into a pack (matrices f16).
struct ImportedPack {
    ImportedPack() {
        auto written = convert_local_qwen_source_to_runtime_pack(import_request(checkpoint_folder().folder(), path()));
        EXPECT_TRUE(written) << (written ? "" : written.error().message);
    }
    testing::TempDir dir;
    std::filesystem::path path() const { return dir.path() / "tiny.vstr"; }
};

inline const std::filesystem::path& imported_pack() {
    static const ImportedPack made;
    static const std::filesystem::path path = made.path();
    return path;
}

// The samples of a mono float WAV as make_checkpoint.py writes it.
inline std::vector<float> wav_samples(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto at = bytes.find("data");
    EXPECT_NE(at, std::string::npos) << path;
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at + 4, 4);
    std::vector<float> samples(length / 4);
    std::memcpy(samples.data(), bytes.data() + at + 8, length);
    return samples;
}

// Worst difference relative to the largest reference value.
inline double relative_error(std::span<const float> actual, std::span<const float> expected) {
    EXPECT_EQ(actual.size(), expected.size());
    double largest = 0, worst = 0;
    for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
        largest = std::max(largest, std::abs(double(expected[i])));
        worst = std::max(worst, std::abs(double(actual[i]) - double(expected[i])));
    }
    return largest == 0 ? worst : worst / largest;
}

}  // namespace vestral::models::qwen::test
