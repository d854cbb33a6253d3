// Reading parts of a value's text without a value tree, as the parsed value would show them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/value_text.h"

namespace vestral::json {
namespace {

TEST(MemberText, FindsTheMemberAParsedObjectKeeps) {
    // The expected text is the raw slice of the source, so "last" keeps its quotes. Only members
    // of the outermost object count: an "error" inside an array or a nested object is passed over,
    // and a root that is not an object gives nullopt.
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
        if (found && in_tree) {
            // Parsing the slice again ties it to the tree's value, not just to the expected text.
            // The guard avoids dereferencing an empty result; a mismatch in presence has already
            // been reported above.
            EXPECT_EQ(parse(*found).value(), *in_tree);
        }
    }
}

struct Pair {
    std::string key;
    std::string value;
    static constexpr auto json_record =
        record("Pair", lenient, field("key", &Pair::key), field("value", &Pair::value, defaulted()));
    friend bool operator==(const Pair&, const Pair&) = default;
};

// Repeated keys: the later value stays, as in the parsed value, whatever their number and order.
TEST(SortedMembers, KeepTheLaterOfRepeatedKeysAsAParsedObjectDoes) {
    // The object stays open here so that the loop can append to it. With i from 1 to 39, "value"
    // occurs 40 times, "a" 39 times and "key" once: 80 members, enough for a sort that does not
    // keep equal keys in order to show itself.
    std::string text = R"({"value":"v0","key":"k")";
    for (int i = 1; i < 40; ++i) text += R"(,"value":"v)" + std::to_string(i) + R"(","a":)" + std::to_string(i);
    text += "}";
    auto members = sorted_members(text);
    ASSERT_TRUE(members.has_value());
    // The 80 members collapse to a, key and value in that order. The size has to be asserted
    // before indexing, since a shorter vector would be read out of bounds.
    ASSERT_EQ(members->size(), 3u);
    EXPECT_EQ((*members)[0].key, "a");
    EXPECT_EQ((*members)[0].text, "39");
    EXPECT_EQ((*members)[2].text, R"("v39")");
    auto from_tree = from_value<Pair>(parse(text).value());
    // Pair does not declare "a", so its lenient record has to let that key pass on both routes.
    auto from_text = record_from_value_text<Pair>(text);
    ASSERT_TRUE(from_tree.has_value());
    ASSERT_TRUE(from_text.has_value()) << from_text.error().to_string();
    EXPECT_EQ(*from_text, *from_tree);
    EXPECT_EQ(from_text->value, "v39");
}

}  // namespace
}  // namespace vestral::json
