// The committed numpy references are re-derived from the committed inputs and must come out the same.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "golden.h"
#include "test_support.h"

namespace vestral::testing {
namespace {

namespace fs = std::filesystem;

bool debian_numpy_present() {
    return python_modules_installed({"numpy"});
}

TEST(GoldenData, NumpyReferencesAreReproducible) {
    if (!debian_numpy_present()) GTEST_SKIP() << "numpy is not installed";
    TempDir out;
    std::vector<std::string> numpy_outputs;
    for (const auto& entry : fs::directory_iterator(golden_dir())) {
        auto name = entry.path().filename().string();
        // Inputs must be recognised before the output prefixes are tried: linear_8.x.f32 also
        // starts with linear_, yet it has to be copied for the script to read, not compared as a
        // result. Names that match neither test are ignored.
        bool input = name.find(".in.") != std::string::npos || name.ends_with(".x.f32") || name.ends_with(".w.f32") ||
                     name == "framer_input.f32" || name == "framer_window.f32";
        if (input) {
            fs::copy_file(entry.path(), out / name);
        } else if (name.starts_with("rfft_") || name.starts_with("framer_") || name.starts_with("linear_") ||
                   name.starts_with("mel_slaney_f64")) {
            numpy_outputs.push_back(name);
        }
    }
    // Without this, a directory with no matching names would let the comparison loop pass having
    // compared nothing.
    ASSERT_FALSE(numpy_outputs.empty());
    auto script = fs::path(VESTRAL_TEST_SOURCE_DIR) / "../../../../scripts/audio_frontend_goldens.py";
    auto command = "OMP_NUM_THREADS=1 /usr/bin/python3 " + script.string() + " --numpy-only " + out.path().string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Compares bytes, not values within a tolerance, so even -0 in place of +0 fails.
    for (const auto& name : numpy_outputs) EXPECT_EQ(read_bytes(out / name), read_bytes(golden_dir() / name)) << name;
}

}  // namespace
}  // namespace vestral::testing
