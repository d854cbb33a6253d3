#include <gtest/gtest.h>

#include "common/sha256.h"
#include "common/text.h"
#include "test_support.h"

namespace vestral {
namespace {

// Pack files are hashed in one pass through one 64 KiB buffer: a file one byte past the buffer
// is counted and hashed whole.
TEST(PackFileHash, LengthAndDigestOfTheWholeFile) {
    testing::TempDir dir;
    for (size_t size : {size_t{0}, size_t{65'536}, size_t{65'537}}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
        testing::write_bytes(dir / "pack.vstr", bytes);
        auto hashed = sha256_of_regular_file(dir / "pack.vstr");
        ASSERT_TRUE(hashed.has_value());
        EXPECT_EQ(hashed->byte_count, size);
        EXPECT_EQ(hashed->hex, hex_lower(sha256(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))));
    }
    EXPECT_EQ(sha256_of_regular_file(dir / "pack.vstr").value().hex.size(), 64u);
    EXPECT_FALSE(sha256_of_regular_file(dir / "missing.vstr").has_value());
}

}  // namespace
}  // namespace vestral
