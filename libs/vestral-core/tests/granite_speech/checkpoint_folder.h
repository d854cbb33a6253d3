/*
 * Runs make_checkpoint.py through checked_script_folder on the first call and returns that same
 * ScriptFolder to later callers in the program, so the tests that include it share one result and
 * look at its ready flag before using its path.
 */
#pragma once
// The seeded folders of make_checkpoint.py, written once per content of the script.
#include <filesystem>

#include "script_folder.h"
#include "test_support.h"

namespace vestral::models::granite_speech::test {

inline const testing::ScriptFolder& checkpoint() {
    // The static is initialized once even if several tests reach it, and it lives until the
    // program ends, so returning a reference is fine.
    static const testing::ScriptFolder folder = testing::checked_script_folder(
        "vestral-granite-speech-checkpoint", VESTRAL_TEST_SOURCE_DIR, "make_checkpoint.py",
        {std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "../qwen_decoder/make_decoder.py", std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "overfit.safetensors",
         std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "../../../../scripts/greedy_steps.py",
         std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "../../../../scripts/overfit_training.py"});
    return folder;
}

}  // namespace vestral::models::granite_speech::test
