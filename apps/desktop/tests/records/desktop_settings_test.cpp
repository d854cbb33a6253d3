#include "records/desktop_settings.h"

#include "record_test_support.h"

namespace vestral::desktop {
namespace {

std::string read(std::string_view text) {
    auto settings = desktop_local_settings_from_bytes(text);
    return settings ? json::to_text(*settings) : settings.error().to_string();
}

TEST(DesktopSettings, LocalSettingsDocument) {
    EXPECT_EQ(read("{}"), "{}");
    EXPECT_EQ(read(R"({"theme":"dark","lang":"de"})"), R"({"lang":"de","theme":"dark"})");
    EXPECT_EQ(read(R"({"a":"1","a":"2"})"), R"({"a":"2"})");
    EXPECT_EQ(read(R"({"a":"1","b":2})"), "invalid type: integer `2`, expected a string at line 1 column 14");
    EXPECT_EQ(read(R"({"a":null})"), "invalid type: null, expected a string at line 1 column 9");
    EXPECT_EQ(read(R"(["a"])"), "invalid type: sequence, expected a map at line 1 column 0");
    EXPECT_EQ(read(R"({1:"a"})"), "key must be a string at line 1 column 2");
    EXPECT_EQ(read(""), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(read("{} \n"), "{}");
    EXPECT_EQ(read("{} x"), "trailing characters at line 1 column 4");
    EXPECT_EQ(desktop_local_settings_to_text({}), "{}");
    const DesktopLocalSettings settings{{"theme", "dark"}, {"lang", "de"}};
    const std::string pretty = desktop_local_settings_to_text(settings);
    EXPECT_EQ(pretty, "{\n  \"lang\": \"de\",\n  \"theme\": \"dark\"\n}");
    EXPECT_EQ(desktop_local_settings_from_bytes(pretty), settings);
}

}  // namespace
}  // namespace vestral::desktop
