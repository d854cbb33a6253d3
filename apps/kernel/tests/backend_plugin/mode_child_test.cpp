// The answer read from a mode child's standard output: the record on its last line, from bytes a
// pack's native code may have written as well.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "backend_plugin/mode_child.h"

namespace vestral::kernel::backend_plugin {
namespace {

std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST(ModeChild, TheAnswerIsTheRecordOnTheWholeOutputsLastLine) {
    const std::string qualified = R"({"schema_version":1,"event":"qualified","device":"gpu0"})";
    struct Case {
        const char* name;
        WatchedOutput out;
        std::optional<std::string> event;  // none: no record
    };
    const std::vector<Case> cases = {
        {"one record", {qualified + "\n"}, "qualified"},
        {"the last of several", {R"({"event":"started"})" "\n" + qualified + "\n"}, "qualified"},
        {"blank lines after it", {qualified + "\n\n\n"}, "qualified"},
        {"no line end", {qualified}, "qualified"},
        {"carriage returns", {qualified + "\r\n"}, "qualified"},
        {"escaped letters", {R"({"event":"qual\u0069fied"})"}, "qualified"},
        {"nothing", {""}, std::nullopt},
        {"a cut last line", {qualified + "\n" + R"({"event":"failed","mess)"}, std::nullopt},
        {"other text last", {qualified + "\nloaded 3 devices\n"}, std::nullopt},
        // The bytes kept past the cap end before the line the child ended with.
        {"output past the cap", {qualified + "\n", true}, std::nullopt},
        {"a failed read", {qualified + "\n", false, EIO}, std::nullopt},
        {"nesting past the limit", {R"({"event":"qualified","x":)" + nested(200) + "}"}, std::nullopt},
        {"nesting within the limit", {R"({"event":"qualified","x":)" + nested(100) + "}"}, "qualified"},
        {"invalid UTF-8", {"{\"event\":\"qualified\",\"device\":\"\xC3\"}"}, std::nullopt},
        {"a lone surrogate", {R"({"event":"qualified","device":"\udc00"})"}, std::nullopt},
        {"a number past a double", {R"({"event":"qualified","n":1e999})"}, std::nullopt},
        {"NaN", {R"({"event":"qualified","n":NaN})"}, std::nullopt},
        {"a NUL byte", {std::string(R"({"event":"qualified"})") + '\0'}, std::nullopt},
        {"two values", {R"({"event":"qualified"}{"event":"failed"})"}, std::nullopt},
        // A record of another shape has no text under the key.
        {"a number for the event", {R"({"event":5})"}, ""},
        {"an array", {R"(["event","qualified"])"}, ""},
        {"a string", {R"("qualified")"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = last_record(c.out);
        EXPECT_EQ(record.has_value(), c.event.has_value());
        if (record && c.event) {
            EXPECT_EQ(text_of(*record, "event"), *c.event);
        }
    }
}

}  // namespace
}  // namespace vestral::kernel::backend_plugin
