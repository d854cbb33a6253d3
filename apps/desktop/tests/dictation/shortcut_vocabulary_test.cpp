// The shortcut text the hotkey accepts and the names the recorder reports.
#include <gtest/gtest.h>

#include "dictation/shortcut_vocabulary.h"

namespace vestral::dictation {
namespace {

TEST(ShortcutVocabulary, ParsesShortcutTexts) {
    struct Case {
        const char* text;
        std::optional<DictationHotkey> want;
    };
    const Case cases[] = {
        {"Ctrl+", DictationHotkey{std::nullopt, 0x002}},
        {"LControl+LCommand", DictationHotkey{std::nullopt, 0x11A}},
        {" lcontrol + LCOMMAND ", DictationHotkey{std::nullopt, 0x11A}},
        {"Ctrl + a", DictationHotkey{0x41, 0x002}},
        {"Shift+shift+A", DictationHotkey{0x41, 0x001}},
        {"F", DictationHotkey{0x46, 0}},
        {"F12", DictationHotkey{0x7B, 0}},
        {"F05", DictationHotkey{0x74, 0}},
        {"alt+F24", DictationHotkey{0x87, 0x004}},
        {"DELETE", DictationHotkey{0x08, 0}},
        {"backspace", DictationHotkey{0x08, 0}},
        {"ctrl+ForwardDelete", DictationHotkey{0x2E, 0x002}},
        {"commandorcontrol+shift+9", DictationHotkey{0x39, 0x003}},
        {"F25", std::nullopt},
        {"F0", std::nullopt},
        {"F99999", std::nullopt},
        {"A+B", std::nullopt},
        {"Menu+A", std::nullopt},
        {"+", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"Ctrl+;", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_shortcut(c.text), c.want) << c.text;
}

TEST(ShortcutVocabulary, MatchesGenericAndSideBits) {
    EXPECT_TRUE(modifiers_match(0x002, 0x012));   // Ctrl accepts left Control
    EXPECT_TRUE(modifiers_match(0x002, 0x032));   // and both
    EXPECT_TRUE(modifiers_match(0x012, 0x032));   // LCtrl with right Control also held
    EXPECT_FALSE(modifiers_match(0x012, 0x022));  // LCtrl needs the left key
    EXPECT_FALSE(modifiers_match(0x002, 0x413));  // Shift held too
    EXPECT_FALSE(modifiers_match(0x002, 0x046));  // Alt held too
}

TEST(ShortcutVocabulary, NamesModifiersBySide) {
    EXPECT_EQ(modifier_names(0x11A), (std::vector<std::string>{"LCommand", "LControl"}));
    EXPECT_EQ(modifier_names(0x032), (std::vector<std::string>{"Control"}));
    EXPECT_EQ(modifier_names(0xE8F), (std::vector<std::string>{"RCommand", "Control", "RAlt", "Shift"}));
    EXPECT_EQ(modifier_names(0x0A8F), (std::vector<std::string>{"RCommand", "Control", "RAlt", "RShift"}));
    EXPECT_EQ(modifier_names(0), std::vector<std::string>{});
}

TEST(ShortcutVocabulary, RecordedNamesParseBack) {
    for (std::uint16_t vk = 0; vk < 0x100; ++vk) {
        std::optional<std::string> name = key_name(vk);
        if (!name) continue;
        std::optional<DictationHotkey> parsed = parse_shortcut(*name);
        ASSERT_TRUE(parsed) << *name;
        EXPECT_EQ(parsed->key, vk) << *name;
    }
    EXPECT_EQ(key_name(0x08), "Delete");
    EXPECT_EQ(key_name(0x87), "F24");
    EXPECT_EQ(key_name(0x1B), std::nullopt);
    EXPECT_EQ(key_name(0xBA), std::nullopt);
    for (ModifierMask mask : {0x11Au, 0x032u, 0x401u, 0x844u, 0x20Bu}) {
        std::string text;
        for (const std::string& n : modifier_names(mask)) text += n + "+";
        std::optional<DictationHotkey> parsed = parse_shortcut(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_TRUE(modifiers_match(parsed->modifiers, mask)) << text;
    }
}

}  // namespace
}  // namespace vestral::dictation
