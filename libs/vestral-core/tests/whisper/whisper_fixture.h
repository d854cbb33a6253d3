#pragma once
// The trained tiny Whisper checkpoint shared by the tests, found beside the repository, and
// the generated checkpoint folders of make_checkpoints.py.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pack_import/local_source_request.h"
#include "script_folder.h"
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

// The folder make_checkpoints.py writes, one sub-folder per variant, made once per content of the
// script for every test process and read, never written, by the tests; empty (the test failed)
// when it could not be made.
inline std::filesystem::path generated_checkpoints() {
    const vestral::testing::ScriptFolder made =
        vestral::testing::checked_script_folder("vestral-whisper-checkpoints", VESTRAL_TEST_SOURCE_DIR, "make_checkpoints.py", {}, {"numpy"});
    if (!made.ready) ADD_FAILURE() << made.command << " needs numpy";
    return made.path;
}

}  // namespace vestral::models::whisper::testing
