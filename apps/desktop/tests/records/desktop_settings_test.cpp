/*
 * Tests the local settings document, a flat map from string keys to string values, in both
 * directions. The helper `read` turns the outcome into one string, either the compact rewrite or
 * the error with its position. Keys come out sorted whatever their input order.
 */
#include "records/desktop_settings.h"

#include <filesystem>

#include "record_test_support.h"
#include "test_support.h"

namespace vestral::desktop {
namespace {

std::string read(std::string_view text) {
    auto settings = desktop_local_settings_from_bytes(text);
    return settings ? json::to_text(*settings) : settings.error().to_string();
}

TEST(DesktopSettings, LocalSettingsDocument) {
    EXPECT_EQ(read("{}"), "{}");
    EXPECT_EQ(read(R"({"theme":"dark","lang":"de"})"), R"({"lang":"de","theme":"dark"})");
    // Keys are free-form here, so a repeated one is no error and the last value wins.
    EXPECT_EQ(read(R"({"a":"1","a":"2"})"), R"({"a":"2"})");
    EXPECT_EQ(read(R"({"a":"1","b":2})"), "invalid type: integer `2`, expected a string at line 1 column 14");
    EXPECT_EQ(read(R"({"a":null})"), "invalid type: null, expected a string at line 1 column 9");
    // A document that is not an object is refused at column 0, before any of it is consumed.
    EXPECT_EQ(read(R"(["a"])"), "invalid type: sequence, expected a map at line 1 column 0");
    EXPECT_EQ(read(R"({1:"a"})"), "key must be a string at line 1 column 2");
    EXPECT_EQ(read(""), "EOF while parsing a value at line 1 column 0");
    // White space after the document is allowed; anything else is not, and the error points at
    // that character.
    EXPECT_EQ(read("{} \n"), "{}");
    EXPECT_EQ(read("{} x"), "trailing characters at line 1 column 4");
    EXPECT_EQ(desktop_local_settings_to_text({}), "{}");
    // Listed with `theme` first, so the expected text below also proves the sorting. The stored
    // form indents by two spaces and has no final line break.
    const DesktopLocalSettings settings{{"theme", "dark"}, {"lang", "de"}};
    const std::string pretty = desktop_local_settings_to_text(settings);
    EXPECT_EQ(pretty, "{\n  \"lang\": \"de\",\n  \"theme\": \"dark\"\n}");
    EXPECT_EQ(desktop_local_settings_from_bytes(pretty), settings);
}

TEST(DesktopSettings, StoredFixtures) {
    const auto dir = std::filesystem::path(VESTRAL_TEST_SOURCE_DIR) / "fixtures" / "settings";
    // The first value is itself JSON held in a string. It must stay an escaped string and not be
    // read as an object.
    EXPECT_EQ(read(vestral::testing::read_bytes(dir / "desktop-local-settings.json")),
              R"({"vestral.onboarding":"{\"step\":3}","vestral.theme":"light"})");
    // One value of the wrong kind refuses the whole document, not just that key.
    EXPECT_EQ(read(vestral::testing::read_bytes(dir / "damaged-local-settings.json")),
              "invalid type: integer `7`, expected a string at line 3 column 21");
}

}  // namespace
}  // namespace vestral::desktop
