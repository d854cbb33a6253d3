// The committed goldens are what the torch script writes: re-run it where torch is installed.
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "nn_fixture.h"
#include "test_support.h"

namespace vestral::nn {
namespace {

using namespace test;

TEST(Goldens, ScriptReproducesTheCommittedFiles) {
    if (!vestral::testing::python_modules_installed({"torch"})) {
        GTEST_SKIP() << "torch is not installed";
    }
    // The process id keeps test runs going on at the same time out of each other's files.
    const std::filesystem::path out = std::filesystem::temp_directory_path() / ("vestral-nn-goldens-" + std::to_string(getpid()));
    const std::string script = std::string(VESTRAL_TEST_SOURCE_DIR) + "/../../../../scripts/nn_goldens.py";
    // One thread keeps the order of float sums, and so their rounding, the same from run to run.
    ASSERT_EQ(std::system(("OMP_NUM_THREADS=1 /usr/bin/python3 " + script + " --out " + out.string()).c_str()), 0);
    // The list is kept by hand: a golden file is compared only if it is named here.
    for (const char* file : {"norm.bin", "linear.bin", "ffn.bin", "decoder.bin", "sinusoid.bin", "transformer.bin", "sanm.bin", "conformer.bin"}) {
        Goldens fresh((out / file).string());
        Goldens committed = Goldens::load(file);
        // The loop below walks the committed names only, so an extra tensor in the fresh file
        // would be noticed by this count alone.
        ASSERT_EQ(fresh.all().size(), committed.all().size()) << file;
        for (const auto& [name, tensor] : committed.all()) {
            EXPECT_EQ(fresh[name].dims, tensor.dims) << name;
            expect_close(fresh[name].values, tensor.values, 1e-6, std::string(file) + " " + name);
        }
    }
    std::filesystem::remove_all(out);
}

}  // namespace
}  // namespace vestral::nn
