/*
 * Checks which strings pass as relative paths that work on every platform, including Windows, and
 * which message each refused string gets. The message is the caller's label followed by a fixed
 * suffix, and a value with several faults shows which check runs first.
 */
#include "backend/portable_path.h"

#include <gtest/gtest.h>

namespace vestral::backend {
namespace {

struct PathCase {
    std::string value;
    std::string suffix;  // empty: the value passes
};

std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << '"' << c.value << '"'; }

class SafeRelativePath : public ::testing::TestWithParam<PathCase> {};

// The exact suffix matters, because many values break more than one rule: "\\\\server\\share" is
// reported as not relative before its backslashes are considered.
TEST_P(SafeRelativePath, ChecksInOrder) {
    const auto& c = GetParam();
    auto result = validate_safe_relative_path("model id", c.value);
    if (c.suffix.empty()) {
        EXPECT_TRUE(result) << c.value << ": " << result.error();
    } else {
        ASSERT_FALSE(result) << c.value;
        EXPECT_EQ(result.error(), "model id" + c.suffix);
    }
}

// A colon as second character looks like a drive ("a:b"), while one further on makes an unsafe
// component ("x/a:b"). Reserved device names are compared without regard to case and up to the
// first dot, so "nul.tar.gz" fails and "x.con" passes. COM1 and lpt9 are reserved, COM0 and LPT10
// are not. A leading space passes, a trailing one does not. "./a" is refused, but "a/./b" and
// "a//b" pass. The literal "a\xc2\x85" "b" is split so that the b is not read as another hex
// digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeRelativePath,
    ::testing::Values(
        PathCase{"", " must not be empty"}, PathCase{"   ", " must not be empty"},
        PathCase{"\xe2\x80\x83", " must not be empty"}, PathCase{" whisper", ""},
        PathCase{"c:x", " must be a portable relative path"}, PathCase{"C:/x", " must be a portable relative path"},
        PathCase{"a:b", " must be a portable relative path"}, PathCase{"/x", " must be a relative path"},
        PathCase{"/etc/passwd", " must be a relative path"}, PathCase{"\\\\server\\share", " must be a relative path"},
        PathCase{"a\\b", " must use portable '/' path separators"},
        PathCase{"sub\\pack.vstr", " must use portable '/' path separators"},
        PathCase{"a/", " must not end with '/'"}, PathCase{"./a", " must be a safe relative path"},
        PathCase{".", " must be a safe relative path"}, PathCase{"a/./b", ""}, PathCase{"a//b", ""},
        PathCase{"..", " must not contain '..'"}, PathCase{"a/../b", " must not contain '..'"},
        PathCase{"a/\xff", " must be valid UTF-8"},
        PathCase{"...", " contains a component that is unsafe on Windows"},
        PathCase{"a.", " contains a component that is unsafe on Windows"},
        PathCase{"a ", " contains a component that is unsafe on Windows"},
        PathCase{"x/a:b", " contains a component that is unsafe on Windows"},
        PathCase{"con", " contains a component that is unsafe on Windows"},
        PathCase{"CON", " contains a component that is unsafe on Windows"},
        PathCase{"Con.txt", " contains a component that is unsafe on Windows"},
        PathCase{"nul.tar.gz", " contains a component that is unsafe on Windows"},
        PathCase{"nul.txt", " contains a component that is unsafe on Windows"},
        PathCase{"COM1", " contains a component that is unsafe on Windows"},
        PathCase{"lpt9.log", " contains a component that is unsafe on Windows"},
        PathCase{"a\tb", " contains a component that is unsafe on Windows"},
        PathCase{"a\xc2\x85" "b", " contains a component that is unsafe on Windows"},
        PathCase{"what?", " contains a component that is unsafe on Windows"},
        PathCase{"a\"b", " contains a component that is unsafe on Windows"},
        PathCase{"COM0", ""}, PathCase{"LPT10", ""}, PathCase{"CONSOLE", ""}, PathCase{"console.txt", ""},
        PathCase{".con", ""}, PathCase{"x.con", ""}, PathCase{"caf\xc3\xa9", ""}, PathCase{"q4_k_m", ""}));

// Uses a second label to show that the text before the suffix comes from the caller and is not
// built in.
TEST(SafeRelativePath, LabelIsReproducedUnchanged) {
    EXPECT_EQ(validate_safe_relative_path("backend payload path", "x/a:b").error(),
              "backend payload path contains a component that is unsafe on Windows");
    EXPECT_EQ(validate_safe_relative_path("backend payload path", "a:b").error(),
              "backend payload path must be a portable relative path");
}

}  // namespace
}  // namespace vestral::backend
