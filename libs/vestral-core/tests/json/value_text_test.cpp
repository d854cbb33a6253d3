// Reading parts of a value's text without a value tree, as the parsed value would show them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/value_text.h"

namespace vestral::json {
namespace {

TEST(MemberText, FindsTheMemberAParsedObjectKeeps) {
    const struct {
        std::string text;
        std::optional<std::string> found;
    } cases[] = {
        {R"({"error":{"message":"m"},"x":1})", R"({"message":"m"})"},
        {R"( { "a" : [1, {"error": 2}] , "error" : "last" } )", R"("last")"},
        {R"({"error":1,"error":2})", "2"},
        {R"({"other":{"error":1}})", std::nullopt},
        {R"(["error"])", std::nullopt},
        {R"("error")", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse(c.text);
        ASSERT_TRUE(parsed.has_value());
        const Value* in_tree = parsed->find("error");
        const auto found = member_text(c.text, "error");
        EXPECT_EQ(found.has_value(), in_tree != nullptr);
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.found);
        if (found && in_tree) EXPECT_EQ(parse(*found).value(), *in_tree);
    }
}

}  // namespace
}  // namespace vestral::json
