#pragma once
// The seeded checkpoint folders of make_checkpoint.py (one per language scheme), written once per
// content of the scripts that make it, imported into packs once per test program, and their
// reference records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../nn/nn_fixture.h"
#include "checkpoint_pack.h"
#include "json/reader.h"
#include "json/value.h"
#include "models/dolphin/import/checkpoint_import.h"
#include "script_folder.h"
#include "test_support.h"

namespace vestral::models::dolphin::test {

// Written once for each content of the scripts that make it, shared by the test processes.
inline const testing::ScriptFolder& made_folder() {
    static const testing::ScriptFolder made = testing::checked_script_folder("vestral-dolphin-checkpoint", VESTRAL_TEST_SOURCE_DIR, "make_checkpoint.py");
    return made;
}

inline const std::filesystem::path& checkpoint_folder() { return made_folder().path; }

// False when the folder is not there and torch cannot write it.
inline bool torch_available() { return made_folder().ready; }

inline const char* scheme_name(DolphinLanguageScheme s) { return s == DolphinLanguageScheme::Multilingual ? "multilingual" : "cn_dialect"; }

inline DolphinImportRequest import_request(DolphinLanguageScheme scheme, const std::filesystem::path& output,
                                           pack_import::ImportQuantization q = pack_import::ImportQuantization::None) {
    const auto folder = checkpoint_folder() / scheme_name(scheme);
    return {folder / "model.safetensors", folder / "units.txt", output, "tiny-dolphin", scheme, q};
}

// Each scheme's folder imported once per test program when first asked for.
inline std::filesystem::path imported_pack(DolphinLanguageScheme scheme) {
    static testing::ImportedPacks made;
    return made.get(scheme_name(scheme), [&](const auto& out) { return convert_local_dolphin_wenet_source_to_runtime_pack(import_request(scheme, out)); });
}

inline const nn::test::Goldens& reference() {
    static const nn::test::Goldens goldens((checkpoint_folder() / "reference.bin").string());
    return goldens;
}

// The samples of the mono float WAV a fixture script writes.
inline std::vector<float> clip_samples(const std::filesystem::path& folder = checkpoint_folder()) { return testing::float_wav_samples(folder / "clip.wav"); }

using testing::relative_error;

// A reference id list (written as floats, [-1] for none).
inline std::vector<std::uint32_t> reference_ids(const std::string& name, const nn::test::Goldens& records = reference()) {
    std::vector<std::uint32_t> ids;
    for (float v : records[name].values) {
        if (v >= 0) ids.push_back(static_cast<std::uint32_t>(v));
    }
    return ids;
}

// A fixture folder's transcripts.json.
inline json::Value transcripts(const std::filesystem::path& folder = checkpoint_folder()) {
    std::ifstream in(folder / "transcripts.json");
    auto value = json::parse(std::string{std::istreambuf_iterator<char>(in), {}});
    EXPECT_TRUE(value);
    return value ? std::move(*value) : json::Value{};
}

// One of its texts ("" when it has none).
inline std::string reference_text(const std::string& key, const std::filesystem::path& folder = checkpoint_folder()) {
    const json::Value all = transcripts(folder);
    const auto* found = all.find(key);
    return found && found->as_string() ? *found->as_string() : std::string();
}

}  // namespace vestral::models::dolphin::test
