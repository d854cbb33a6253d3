#include "platform/linux/x11_keymap.h"

#include <X11/keysym.h>

namespace vestral::platform {

namespace {

struct Pair {
    unsigned long keysym;
    std::uint16_t vk;
};

// Modifiers first, left keys before right keys: the reverse lookup takes the first match.
constexpr Pair kNamed[] = {
    {XK_Shift_L, 0xA0}, {XK_Shift_R, 0xA1}, {XK_Control_L, 0xA2}, {XK_Control_R, 0xA3}, {XK_Alt_L, 0xA4},
    {XK_Alt_R, 0xA5}, {XK_ISO_Level3_Shift, 0xA5}, {XK_Meta_L, 0xA4}, {XK_Meta_R, 0xA5}, {XK_Super_L, 0x5B},
    {XK_Super_R, 0x5C}, {XK_BackSpace, 0x08}, {XK_Tab, 0x09}, {XK_ISO_Left_Tab, 0x09}, {XK_Return, 0x0D},
    {XK_KP_Enter, 0x0D}, {XK_Escape, 0x1B}, {XK_space, 0x20}, {XK_Prior, 0x21}, {XK_Next, 0x22}, {XK_End, 0x23},
    {XK_Home, 0x24}, {XK_Left, 0x25}, {XK_Up, 0x26}, {XK_Right, 0x27}, {XK_Down, 0x28}, {XK_Insert, 0x2D},
    {XK_Delete, 0x2E}, {XK_Caps_Lock, 0x14},
};

}  // namespace

std::uint16_t virtual_key_of_keysym(unsigned long keysym) {
    if (keysym >= XK_a && keysym <= XK_z) return static_cast<std::uint16_t>(0x41 + (keysym - XK_a));
    if (keysym >= XK_A && keysym <= XK_Z) return static_cast<std::uint16_t>(0x41 + (keysym - XK_A));
    if (keysym >= XK_0 && keysym <= XK_9) return static_cast<std::uint16_t>(0x30 + (keysym - XK_0));
    if (keysym >= XK_F1 && keysym <= XK_F24) return static_cast<std::uint16_t>(0x70 + (keysym - XK_F1));
    for (const Pair& p : kNamed) {
        if (p.keysym == keysym) return p.vk;
    }
    return 0;
}

std::vector<unsigned long> keysyms_of_virtual_key(std::uint16_t vk) {
    switch (vk) {
        case 0x10: return {XK_Shift_L, XK_Shift_R};
        case 0x11: return {XK_Control_L, XK_Control_R};
        case 0x12: return {XK_Alt_L, XK_Alt_R};
        default: break;
    }
    if (vk >= 0x41 && vk <= 0x5A) return {XK_a + (vk - 0x41UL)};
    if (vk >= 0x30 && vk <= 0x39) return {XK_0 + (vk - 0x30UL)};
    if (vk >= 0x70 && vk <= 0x87) return {XK_F1 + (vk - 0x70UL)};
    std::vector<unsigned long> out;
    for (const Pair& p : kNamed) {
        if (p.vk == vk) out.push_back(p.keysym);
    }
    return out;
}

unsigned long keysym_of_character(char32_t character) {
    if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF)) return character;
    return 0x01000000UL | character;
}

}  // namespace vestral::platform
