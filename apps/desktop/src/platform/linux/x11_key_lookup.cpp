#include "platform/linux/x11_key_lookup.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <string_view>

#include "platform/linux/x11_keymap.h"
#include "platform/linux/x11_own_input.h"

namespace vestral::platform {

namespace {

// The rows of the US layout: the key code of each row's first key and the keys from there on.
struct Row {
    unsigned first_code;
    std::string_view keys;
};
constexpr Row kUsRows[] = {{10, "1234567890"}, {24, "qwertyuiop"}, {38, "asdfghjkl"}, {52, "zxcvbnm"}};

constexpr int kLevels = 2;  // a key's plain and shifted symbols

unsigned long symbol_at(Display* d, int code, int group, int level) {
    return XkbKeycodeToKeysym(d, static_cast<KeyCode>(code), group, level);
}

// The lower-case letter or digit at the key's place on the US layout; NoSymbol elsewhere.
unsigned long us_letter_at(unsigned code) {
    for (const Row& row : kUsRows) {
        if (code >= row.first_code && code - row.first_code < row.keys.size()) return static_cast<unsigned char>(row.keys[code - row.first_code]);
    }
    return NoSymbol;
}

// The first key typing the symbol on its first two levels, by group, then level, then code, and
// its group; code 0 and group XkbNumKbdGroups for none. Spare codes our typing bound are passed
// over: typing binds characters there, which a lookup would find first.
struct Typing {
    unsigned code = 0;
    int group = XkbNumKbdGroups;
};
Typing first_key_typing(Display* d, unsigned long keysym) {
    int min_code = 8, max_code = 255;
    XDisplayKeycodes(d, &min_code, &max_code);
    for (int group = 0; group < XkbNumKbdGroups; ++group) {
        for (int level = 0; level < kLevels; ++level) {
            for (int code = min_code; code <= max_code; ++code) {
                if (!injected_binding(code) && symbol_at(d, code, group, level) == keysym) return {static_cast<unsigned>(code), group};
            }
        }
    }
    return {};
}

}  // namespace

unsigned us_key_of_keysym(unsigned long keysym) {
    const unsigned long lower = keysym >= XK_A && keysym <= XK_Z ? keysym - XK_A + XK_a : keysym;
    if (lower == 0 || lower > 0x7F) return 0;
    for (const Row& row : kUsRows) {
        const std::size_t at = row.keys.find(static_cast<char>(lower));
        if (at != std::string_view::npos) return row.first_code + static_cast<unsigned>(at);
    }
    return 0;
}

unsigned key_of_keysym(Display* d, unsigned long keysym) {
    if (const unsigned code = first_key_typing(d, keysym).code) return code;
    if (const unsigned us = us_key_of_keysym(keysym)) return us;
    return XKeysymToKeycode(d, keysym);
}

bool key_types(Display* d, unsigned code, unsigned long keysym) {
    for (int group = 0; group < XkbNumKbdGroups; ++group) {
        for (int level = 0; level < kLevels; ++level) {
            if (symbol_at(d, static_cast<int>(code), group, level) == keysym) return true;
        }
    }
    return false;
}

std::uint16_t virtual_key_of_code(Display* d, unsigned code) {
    // A letter or digit is named by its keys in the first group that types it, or by its US place
    // where none does: where an earlier group types it (the first group's M under "us,fr") or any
    // group does (AZERTY's M), this key is another one (a semicolon, a comma).
    const auto named = [&](unsigned long sym, int group) -> std::uint16_t {
        const std::uint16_t vk = virtual_key_of_keysym(sym);
        return vk != 0 && (us_key_of_keysym(sym) == 0 || first_key_typing(d, sym).group == group) ? vk : 0;
    };
    for (int group = 0; group < XkbNumKbdGroups; ++group) {
        for (int level = 0; level < kLevels; ++level) {
            if (const std::uint16_t vk = named(symbol_at(d, static_cast<int>(code), group, level), group)) return vk;
        }
    }
    return named(us_letter_at(code), XkbNumKbdGroups);
}

}  // namespace vestral::platform
