// The committed reference outputs are what make_decoder.py writes: re-run it where torch is installed.
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "decoder_fixture.h"
#include "test_support.h"

namespace vestral::models::qwen_decoder {
namespace {

// Without torch the test is skipped, not failed.
TEST(QwenDecoderGoldens, ScriptReproducesTheCommittedFile) {
    if (!vestral::testing::python_modules_installed({"torch"})) {
        GTEST_SKIP() << "torch is not installed";
    }
    testing::TempDir dir;
    // A single OpenMP thread keeps the order of summation, and with it the rounding, the same from
    // run to run.
    const std::string command = "OMP_NUM_THREADS=1 /usr/bin/python3 " + std::string(VESTRAL_TEST_SOURCE_DIR) + "/make_decoder.py " +
                                (dir / "decoder.bin").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const test::Goldens fresh((dir / "decoder.bin").string());
    const test::Goldens& committed = test::reference();
    // The loop below walks only the committed names, so a tensor found only in the fresh file
    // would go unnoticed without this count.
    ASSERT_EQ(fresh.all().size(), committed.all().size());
    for (const auto& [name, tensor] : committed.all()) {
        EXPECT_EQ(fresh[name].dims, tensor.dims) << name;
        nn::test::expect_close(fresh[name].values, tensor.values, 1e-6, name);
    }
}

}  // namespace
}  // namespace vestral::models::qwen_decoder
