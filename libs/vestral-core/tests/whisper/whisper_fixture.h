#pragma once
// The trained tiny Whisper checkpoint shared by the tests, found beside the repository, and
// the generated checkpoint folders of make_checkpoints.py.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pack_import/local_source_request.h"
#include "test_support.h"

namespace vestral::models::whisper::testing {

// The folder holding config.json, the tokenizer files and model.safetensors; fails the test
// with a clear message when the fixture is not there.
inline std::filesystem::path tiny_whisper_dir() {
    auto found = vestral::testing::find_shared_fixture("tiny-whisper", VESTRAL_TEST_SOURCE_DIR);
    if (!found) ADD_FAILURE() << "tiny-whisper fixture not found in a shared/fixtures folder above " << VESTRAL_TEST_SOURCE_DIR;
    return found.value_or(std::filesystem::path{});
}

// The request that imports the checkpoint folder `source` into the pack `out`.
inline pack_import::LocalSourceConverterRequest import_request(const std::filesystem::path& source, const std::filesystem::path& out,
                                                               pack_import::ImportQuantization quantization) {
    pack_import::LocalSourceConverterRequest r;
    r.package_id = "tiny-whisper";
    r.model_language = "multilingual";
    r.source_root = source;
    r.output_path = out;
    r.source_name = "local:tiny-whisper";
    r.source_revision = "local";
    r.license_name = "unspecified";
    r.license_source = "unspecified";
    r.variant = "test";
    r.quantization = quantization;
    return r;
}

// Runs make_checkpoints.py into `out`, which then holds one folder per variant (every variant,
// or the space-separated ones named).
inline void make_generated_checkpoints(const std::filesystem::path& out, const std::string& variants = "") {
    const std::string command =
        std::string("/usr/bin/python3 ") + VESTRAL_TEST_SOURCE_DIR + "/make_checkpoints.py '" + out.string() + "' " + variants;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace vestral::models::whisper::testing
