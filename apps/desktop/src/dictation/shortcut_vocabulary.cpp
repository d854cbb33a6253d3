/*
 * Translates between shortcut text, key codes and modifier masks in both directions.
 * parse_shortcut splits text at plus signs and resolves the pieces through the name tables, while
 * modifier_names and key_name turn masks and codes back into words that parse_shortcut accepts.
 * modifiers_match compares a parsed mask with the held one, whose side bits can be built from
 * side_key_bits. The functions keep no state; the tables and the literal masks must agree on the
 * bit layout.
 */
#include "dictation/shortcut_vocabulary.h"

#include <array>
#include <utility>

namespace vestral::dictation {

namespace {

struct Named {
    std::string_view name;
    std::uint32_t value;
};

// Lower case, as parse_shortcut folds a piece before looking here. Side names carry the generic
// bit too: lshift is 0x400 | 0x001 = 0x401.
constexpr std::array<Named, 29> kModifierNames{{
    {"shift", 0x001}, {"lshift", 0x401}, {"rshift", 0x801},
    {"ctrl", 0x002}, {"control", 0x002}, {"commandorcontrol", 0x002},
    {"lctrl", 0x012}, {"lcontrol", 0x012}, {"leftcontrol", 0x012},
    {"rctrl", 0x022}, {"rcontrol", 0x022}, {"rightcontrol", 0x022},
    {"alt", 0x004}, {"option", 0x004}, {"lalt", 0x044}, {"loption", 0x044}, {"ralt", 0x084}, {"roption", 0x084},
    {"meta", 0x008}, {"cmd", 0x008}, {"win", 0x008}, {"super", 0x008}, {"command", 0x008},
    {"lcmd", 0x108}, {"lwin", 0x108}, {"lcommand", 0x108},
    {"rcmd", 0x208}, {"rwin", 0x208}, {"rcommand", 0x208},
}};

// Upper case, to match the folding done before key_code. DELETE shares 0x08 with BACKSPACE; the
// other delete key is FORWARDDELETE, 0x2E.
constexpr std::array<Named, 22> kKeyNames{{
    {"BACKSPACE", 0x08}, {"DELETE", 0x08}, {"TAB", 0x09}, {"ENTER", 0x0D}, {"RETURN", 0x0D},
    {"ESC", 0x1B}, {"ESCAPE", 0x1B}, {"SPACE", 0x20}, {"PAGEUP", 0x21}, {"PAGEDOWN", 0x22},
    {"END", 0x23}, {"HOME", 0x24}, {"LEFT", 0x25}, {"ARROWLEFT", 0x25}, {"UP", 0x26}, {"ARROWUP", 0x26},
    {"RIGHT", 0x27}, {"ARROWRIGHT", 0x27}, {"DOWN", 0x28}, {"ARROWDOWN", 0x28}, {"INSERT", 0x2D},
    {"FORWARDDELETE", 0x2E},
}};

// One name per code, so the reverse lookup is unambiguous. Each name, upper-cased, is also in
// kKeyNames with the same code, so recorded text parses back to the same key.
constexpr std::array<Named, 14> kRecordedNames{{
    {"Delete", 0x08}, {"Tab", 0x09}, {"Return", 0x0D}, {"Space", 0x20}, {"PageUp", 0x21}, {"PageDown", 0x22},
    {"End", 0x23}, {"Home", 0x24}, {"Left", 0x25}, {"Up", 0x26}, {"Right", 0x27}, {"Down", 0x28},
    {"Insert", 0x2D}, {"ForwardDelete", 0x2E},
}};

template <std::size_t N>
std::optional<std::uint32_t> lookup(const std::array<Named, N>& table, std::string_view name) {
    for (const Named& n : table) {
        if (n.name == name) return n.value;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Changes ASCII letters only, whatever the locale; bytes of multi-byte characters pass through.
std::string ascii_case(std::string_view s, bool upper) {
    std::string out(s);
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// "F1" to "F24" with any leading zeros; larger values and F0 are not function keys.
std::optional<std::uint16_t> function_key(std::string_view upper) {
    if (upper.size() < 2 || upper.front() != 'F') return std::nullopt;
    unsigned value = 0;
    for (char c : upper.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked at every digit, so a long run of digits cannot overflow `value`.
        if (value > 0xFFFF) return std::nullopt;
    }
    if (value < 1 || value > 24) return std::nullopt;
    // F1 is 0x70 and F24 is 0x87; "F005" gives 5 and so 0x74.
    return static_cast<std::uint16_t>(0x6F + value);
}

std::optional<std::uint16_t> key_code(std::string_view upper) {
    // For these characters the key code equals the ASCII code. A lone "F" is taken here as the
    // letter.
    if (upper.size() == 1 && ((upper[0] >= 'A' && upper[0] <= 'Z') || (upper[0] >= '0' && upper[0] <= '9'))) {
        return static_cast<std::uint16_t>(upper[0]);
    }
    if (auto f = function_key(upper)) return f;
    if (auto named = lookup(kKeyNames, upper)) return static_cast<std::uint16_t>(*named);
    return std::nullopt;
}

// One family's name: the side name when exactly one side bit is set.
void add_family(std::vector<std::string>& out, ModifierMask mask, ModifierMask generic, ModifierMask left,
                ModifierMask right, std::string_view name) {
    if ((mask & generic) == 0) return;
    const bool l = (mask & left) != 0, r = (mask & right) != 0;
    // Both sides set yields the plain name: 0x032 gives "Control", 0x012 gives "LControl".
    std::string prefix = l && !r ? "L" : (r && !l ? "R" : "");
    out.push_back(prefix + std::string(name));
}

}  // namespace

// "Ctrl+Shift+F5" gives modifiers 0x002 | 0x001 = 0x003 and key 0x74. Modifiers alone are accepted
// and leave `key` empty.
std::optional<DictationHotkey> parse_shortcut(std::string_view text) {
    DictationHotkey hotkey;
    bool recognised = false;
    while (true) {
        const std::size_t plus = text.find('+');
        std::string_view piece = trim(text.substr(0, plus));
        // Empty pieces are skipped, so "ctrl++a" reads as "ctrl+a".
        if (!piece.empty()) {
            if (auto bits = lookup(kModifierNames, ascii_case(piece, false))) {
                hotkey.modifiers |= *bits;
            } else {
                auto code = key_code(ascii_case(piece, true));
                // An unknown word or a second key rejects the whole text; repeated modifiers
                // merely set the same bits again.
                if (!code || hotkey.key) return std::nullopt;
                hotkey.key = code;
            }
            recognised = true;
        }
        if (plus == std::string_view::npos) break;
        text.remove_prefix(plus + 1);
    }
    // Text that is empty or holds only plus signs and spaces ends here.
    if (!recognised) return std::nullopt;
    return hotkey;
}

bool modifiers_match(ModifierMask required, ModifierMask held) {
    // The first mask leaves out the side bits, so a required 0x002 accepts a held 0x012. A
    // required 0x012 refuses 0x022, because bit 0x010 is not held.
    return ((required ^ held) & 0xFFFFF00F) == 0 && (required & ~held & kSideBits) == 0;
}

bool is_modifier_key(std::uint16_t vk) {
    // The range relies on the six side codes, 0xA0 to 0xA5, being contiguous.
    return vk == vk::Shift || vk == vk::Control || vk == vk::Menu || vk == vk::LWin || vk == vk::RWin ||
           (vk >= vk::LShift && vk <= vk::RMenu);
}

ModifierMask side_key_bits(std::uint16_t vk) {
    switch (vk) {
        case vk::LShift: return 0x401;
        case vk::RShift: return 0x801;
        case vk::LControl: return 0x012;
        case vk::RControl: return 0x022;
        case vk::LMenu: return 0x044;
        case vk::RMenu: return 0x084;
        case vk::LWin: return 0x108;
        case vk::RWin: return 0x208;
        default: return 0;
    }
}

std::vector<std::string> modifier_names(ModifierMask mask) {
    std::vector<std::string> names;
    // Family order fixes the output order, and a side bit without its generic bit adds no name.
    add_family(names, mask, 0x008, 0x100, 0x200, "Command");
    add_family(names, mask, 0x002, 0x010, 0x020, "Control");
    add_family(names, mask, 0x004, 0x040, 0x080, "Alt");
    add_family(names, mask, 0x001, 0x400, 0x800, "Shift");
    return names;
}

std::optional<std::string> key_name(std::uint16_t vk) {
    if ((vk >= 0x41 && vk <= 0x5A) || (vk >= 0x30 && vk <= 0x39)) return std::string(1, static_cast<char>(vk));
    // Inverse of function_key: 0x74 - 0x6F = 5 gives "F5".
    if (vk >= 0x70 && vk <= 0x87) return "F" + std::to_string(vk - 0x6F);
    for (const Named& n : kRecordedNames) {
        if (n.value == vk) return std::string(n.name);
    }
    return std::nullopt;
}

}  // namespace vestral::dictation
