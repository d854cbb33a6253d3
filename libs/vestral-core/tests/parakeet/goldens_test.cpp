// The committed references are what make_checkpoint.py writes: re-run it where torch is installed.
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "parakeet_fixture.h"
#include "test_support.h"

namespace vestral::models::parakeet {
namespace {

using namespace test;

TEST(ParakeetGoldens, ScriptReproducesTheCommittedFiles) {
    if (!vestral::testing::python_modules_installed({"torch"})) {
        GTEST_SKIP() << "torch is not installed";
    }
    // The process id keeps two runs at the same time out of each other's directory.
    const std::filesystem::path out = std::filesystem::temp_directory_path() / ("vestral-parakeet-goldens-" + std::to_string(getpid()));
    const std::string script = std::string(VESTRAL_TEST_SOURCE_DIR) + "/make_checkpoint.py";
    // One OpenMP thread keeps the split of floating-point sums from varying with the machine's
    // cores. A non-zero status ends the test here, before any output file is opened.
    ASSERT_EQ(std::system(("OMP_NUM_THREADS=1 /usr/bin/python3 " + script + " --references-only --out " + out.string()).c_str()), 0);
    for (const char* file : {"encoder_ctc.bin", "encoder_tdt.bin", "tdt_decoder.bin"}) {
        Goldens fresh((out / file).string());
        Goldens committed = encoder_goldens(file);
        // The loop below walks the committed names only, so a tensor that the script newly writes
        // would go unnoticed without this comparison of counts.
        ASSERT_EQ(fresh.all().size(), committed.all().size()) << file;
        for (const auto& [name, tensor] : committed.all()) {
            EXPECT_EQ(fresh[name].dims, tensor.dims) << name;
            nn::test::expect_close(fresh[name].values, tensor.values, 1e-6, std::string(file) + " " + name);
        }
    }
    std::filesystem::remove_all(out);
}

}  // namespace
}  // namespace vestral::models::parakeet
