#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "cpu/text_file.h"

namespace {

void write_file(const std::string & path, const std::string & text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The file is rewritten in place between readings, as /proc files change under a kept descriptor:
// each reading holds the whole of the text written last, longer or shorter than the one before.
TEST(KeptTextFile, EachReadingIsTheWholeFileAsItIsNow) {
    const std::string path = ::testing::TempDir() + "/kept_text_file_test.txt";
    write_file(path, "MemTotal: 1 kB\n");
    const ggml_cpu::kept_text_file kept(path);
    for (const std::string & text : {std::string("MemTotal: 1 kB\n"), std::string(10000, 'x') + "\n", std::string("z")}) {
        write_file(path, text);
        for (int again = 0; again < 2; ++again) {
            const std::optional<std::string> got = kept.read();
            // Compared whole, reported by size: the long text would fill the log.
            EXPECT_TRUE(got == text) << "read " << (got ? std::to_string(got->size()) : "nothing") << " bytes of "
                                     << text.size() << ", reading " << again;
        }
    }
    std::filesystem::remove(path);
    EXPECT_EQ(ggml_cpu::kept_text_file(path).read(), std::nullopt);
}

} // namespace
