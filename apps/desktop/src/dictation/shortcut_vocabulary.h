#pragma once
// The words of dictation shortcuts: the modifier mask, the shortcut text the hotkey accepts and
// the names the shortcut recorder reports. Key codes are Windows virtual-key codes, which the
// platform's keyboard layer maps its own keys to.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vestral::dictation {

// Generic bits 0x1 Shift, 0x2 Control, 0x4 Alt, 0x8 Command; side bits 0x10 LControl, 0x20
// RControl, 0x40 LAlt, 0x80 RAlt, 0x100 LCommand, 0x200 RCommand, 0x400 LShift, 0x800 RShift.
// A side bit is always set together with its generic bit.
using ModifierMask = std::uint32_t;

inline constexpr ModifierMask kGenericBits = 0xF;
inline constexpr ModifierMask kSideBits = 0xFF0;

namespace vk {
inline constexpr std::uint16_t Back = 0x08, Tab = 0x09, Return = 0x0D, Shift = 0x10, Control = 0x11, Menu = 0x12,
                               Escape = 0x1B, Space = 0x20, V = 0x56, LWin = 0x5B, RWin = 0x5C, LShift = 0xA0,
                               RShift = 0xA1, LControl = 0xA2, RControl = 0xA3, LMenu = 0xA4, RMenu = 0xA5;
}  // namespace vk

struct DictationHotkey {
    std::optional<std::uint16_t> key;
    ModifierMask modifiers = 0;
    bool operator==(const DictationHotkey&) const = default;
};

// Nothing when the text is not a shortcut.
std::optional<DictationHotkey> parse_shortcut(std::string_view text);

// Current mask `held` satisfies the required mask: equal generic bits, every required side held.
bool modifiers_match(ModifierMask required, ModifierMask held);

bool is_modifier_key(std::uint16_t vk);
// The bits a side-specific modifier key sets (0 for the generic keys and every other key).
ModifierMask side_key_bits(std::uint16_t vk);

// The recorder's names: at most four, in the order Command, Control, Alt, Shift.
std::vector<std::string> modifier_names(ModifierMask mask);
std::optional<std::string> key_name(std::uint16_t vk);

}  // namespace vestral::dictation
