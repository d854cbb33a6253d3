#include "catalog/model_hosting.h"

#include <gtest/gtest.h>

#include <string>

namespace vestral::catalog {
namespace {

// The token goes into a header line: nothing in it may end or bend that line.
TEST(ModelHosting, UsableTokens) {
    using namespace std::string_literals;
    struct Row {
        std::string name;
        std::string token;
        bool usable;
    } rows[] = {
        {"plain", "hf_abcDEF123", true},
        {"at the bound", std::string(kMaxHostingTokenBytes, 'a'), true},
        {"past the bound", std::string(kMaxHostingTokenBytes + 1, 'a'), false},
        {"line feed", "hf_a\nX-Injected: 1", false},
        {"carriage return", "hf_a\rb", false},
        {"tab", "hf_a\tb", false},
        {"NUL", "hf_a\0b"s, false},
        {"DEL", "hf_a\x7f", false},
        {"C1 next line", "hf_a\xc2\x85" "b", false},
        {"letters beyond ASCII", "hf_\xc3\xa9t\xc3\xa9", true},
        {"a byte of no sequence", "hf_\xff" "a", true},
        {"a cut sequence before a line feed", "hf_\xe2\x82\n", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(usable_hosting_token(row.token), row.usable) << row.name;
    }
}

}  // namespace
}  // namespace vestral::catalog
