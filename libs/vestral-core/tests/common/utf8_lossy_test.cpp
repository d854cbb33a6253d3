#include <gtest/gtest.h>

#include "common/utf8_lossy.h"

namespace vestral {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequenceOnce) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80", "plain \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\x80\x80", r + r},                          // stray continuations, one each
        {"\xE2\x82" "x", r + "x"},                    // truncated sequence, one replacement
        {"\xF0\x9F\x98", r},                          // truncated at the end
        {"\xC0\xAF", r + r},                          // overlong lead is never valid
        {"\xE0\x80\x80", r + r + r},                  // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},                  // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},          // past U+10FFFF
        {std::string("\0x", 2), std::string("\0x", 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

}  // namespace
}  // namespace vestral
