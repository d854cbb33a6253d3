#pragma once
// The seeded FireRed AED folder of make_aed.py, written once per content of the scripts that
// make it, imported into packs once per test program, and its torch reference records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "../nn/nn_fixture.h"
#include "checkpoint_pack.h"
#include "models/firered_aed/import/checkpoint_import.h"
#include "models/firered_aed/import/config.h"
#include "packs/gguf_c_parser_sandbox.h"
#include "packs/gguf_metadata.h"
#include "packs/runtime_source.h"
#include "script_folder.h"
#include "test_support.h"

namespace vestral::models::firered_aed::test {

// Written once for each content of the scripts that make it, shared by the test processes.
inline const testing::ScriptFolder& made_folder() {
    static const testing::ScriptFolder made = testing::checked_script_folder("vestral-firered-aed-checkpoint", VESTRAL_TEST_SOURCE_DIR, "make_aed.py",
                                                                            {std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "overfit.safetensors",
                                                                             std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "../../../../scripts/greedy_steps.py",
                                                                             std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "../../../../scripts/overfit_training.py"});
    return made;
}

inline const std::filesystem::path& aed_folder() { return made_folder().path; }

// False when the folder is not there and torch cannot write it.
inline bool torch_available() { return made_folder().ready; }

inline pack_import::LocalSourceConverterRequest import_request(const std::filesystem::path& source, const std::filesystem::path& output,
                                                               pack_import::ImportQuantization q = pack_import::ImportQuantization::None) {
    return testing::local_import_request("tiny-firered-aed", source, output, q);
}

// The folder imported with f16 or q8_0 matrices, and its overfit model (it says hello.wav and
// morning.wav), each once per test program when first asked for.
inline std::filesystem::path imported_pack(pack_import::ImportQuantization q = pack_import::ImportQuantization::None) {
    static testing::ImportedPacks made;
    return made.get(std::string(pack_import::import_quantization_name(q)),
                    [&](const auto& out) { return convert_local_firered_aed_source_to_runtime_pack(import_request(aed_folder(), out, q)); });
}

inline std::filesystem::path overfit_pack() {
    static testing::ImportedPacks made;
    return made.get("overfit", [](const auto& out) { return convert_local_firered_aed_source_to_runtime_pack(import_request(aed_folder() / "overfit", out)); });
}

// A pack opened with its metadata and configuration.
struct OpenedPack : testing::OpenedMetadata {
    explicit OpenedPack(const std::filesystem::path& path) : OpenedMetadata(path) {
        if (!parsed) return;
        auto c = read_firered_config(metadata);
        EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
        if (c) config = *c;
    }
    FireRedConfig config;
};

inline const nn::test::Goldens& reference() {
    static const nn::test::Goldens goldens((aed_folder() / "reference.bin").string());
    return goldens;
}

using testing::relative_error;

using AedCheckpoint = testing::ScriptFolderTest<made_folder>;

}  // namespace vestral::models::firered_aed::test
