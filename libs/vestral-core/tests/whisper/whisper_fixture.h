#pragma once
// The trained tiny Whisper checkpoint shared by the tests, found beside the repository, and
// the generated checkpoint folders of make_checkpoints.py.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vestral::models::whisper::testing {

// The folder holding config.json, the tokenizer files and model.safetensors; fails the test
// with a clear message when the fixture is not there.
inline std::filesystem::path tiny_whisper_dir() {
    for (std::filesystem::path at = VESTRAL_TEST_SOURCE_DIR; at.has_relative_path(); at = at.parent_path()) {
        const auto candidate = at / "shared" / "fixtures" / "tiny-whisper";
        if (std::filesystem::exists(candidate / "model.safetensors")) return candidate;
        if (at == at.parent_path()) break;
    }
    ADD_FAILURE() << "tiny-whisper fixture not found in a shared/fixtures folder above " << VESTRAL_TEST_SOURCE_DIR;
    return {};
}

// Runs make_checkpoints.py into `out`, which then holds one folder per variant.
inline void make_generated_checkpoints(const std::filesystem::path& out) {
    const std::string command = std::string("/usr/bin/python3 ") + VESTRAL_TEST_SOURCE_DIR + "/make_checkpoints.py '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace vestral::models::whisper::testing
