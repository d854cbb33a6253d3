#include "decoding/token_bytes_text.h"

#include <gtest/gtest.h>

namespace vestral::decoding {
namespace {

// The emoji U+1F600 is F0 9F 98 80.
TEST(TokenBytesText, LeavesOutOnlyAnIncompleteCharacterAtTheEnd) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string bytes, text;
    } cases[] = {
        {"hello", "hello"},
        {"ok \xF0\x9F\x98\x80", "ok \xF0\x9F\x98\x80"},
        {"ok \xF0", "ok "},
        {"ok \xF0\x9F", "ok "},
        {"ok \xF0\x9F\x98", "ok "},
        {"\xF0\x9F\x98", ""},
        {"a\xFF" "b", "a" + r + "b"},
        {"a\x80" "b", "a" + r + "b"},
        {"\xF0\x9F" "ab", r + "ab"},
        {"\xE4\xBD" "\xF0\x9F\x98\x80" "\xE5", r + "\xF0\x9F\x98\x80"},
        // Bytes that can start no character are not waiting for more.
        {"ok\x80", "ok" + r},
        {"ok\xC0", "ok" + r},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(token_bytes_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace vestral::decoding
