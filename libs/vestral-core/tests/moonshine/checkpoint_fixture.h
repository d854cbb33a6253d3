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
#include "models/moonshine/checkpoint_import.h"
#include "script_folder.h"
#include "test_support.h"

namespace vestral::models::moonshine::test {

// Written once for each content of the scripts that make it, shared by the test processes.
inline const testing::ScriptFolder& made_folder() {
    static const testing::ScriptFolder made = testing::checked_script_folder("vestral-moonshine-checkpoint", VESTRAL_TEST_SOURCE_DIR, "make_checkpoint.py");
    return made;
}

inline const std::filesystem::path& checkpoint_folder() { return made_folder().path; }

// False when the folder is not there and torch cannot write it.
inline bool torch_available() { return made_folder().ready; }

inline pack_import::LocalSourceConverterRequest import_request(const std::filesystem::path& output, pack_import::ImportQuantization q) {
    pack_import::LocalSourceConverterRequest r;
    r.package_id = "tiny-moonshine";
    r.source_root = checkpoint_folder();
    r.output_path = output;
    r.source_name = "local:tiny-moonshine";
    r.source_revision = "local";
    r.license_name = "unspecified";
    r.license_source = "unspecified";
    r.quantization = q;
    return r;
}

// The folder imported with f32 or q8_0 weights, each once per test program when first asked for.
struct ImportedPack {
    explicit ImportedPack(pack_import::ImportQuantization q) {
        auto written = convert_local_moonshine_source_to_runtime_pack(import_request(path(), q));
        EXPECT_TRUE(written) << (written ? "" : written.error().message);
    }
    testing::TempDir dir;
    std::filesystem::path path() const { return dir.path() / "tiny.vstr"; }
};

inline std::filesystem::path imported_pack(const std::string& storage) {
    if (storage == "q8_0") {
        static const ImportedPack quantized(pack_import::ImportQuantization::Q8_0);
        return quantized.path();
    }
    static const ImportedPack plain(pack_import::ImportQuantization::None);
    return plain.path();
}

inline const nn::test::Goldens& reference() {
    static const nn::test::Goldens goldens((checkpoint_folder() / "reference.bin").string());
    return goldens;
}

// The samples of a mono float WAV as make_checkpoint.py writes it.
inline std::vector<float> wav_samples(const std::string& clip) {
    std::ifstream in(checkpoint_folder() / ("chirp_" + clip + ".wav"), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto at = bytes.find("data");
    EXPECT_NE(at, std::string::npos) << clip;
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

}  // namespace vestral::models::moonshine::test
