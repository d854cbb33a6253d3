#include "records/capture_event_payloads.h"

#include <cstddef>

namespace vestral::desktop {

namespace {

struct ModifierNames {
    std::string_view plain, left, right;
};

constexpr std::array<ModifierNames, 4> kNames{{{"Command", "LCommand", "RCommand"},
                                               {"Control", "LControl", "RControl"},
                                               {"Alt", "LAlt", "RAlt"},
                                               {"Shift", "LShift", "RShift"}}};

}  // namespace

std::string modifier_name(Modifier modifier, const ModifierKeys& keys) {
    const ModifierNames& names = kNames[static_cast<std::size_t>(modifier)];
    if (keys.left && !keys.right && !keys.unknown_side) return std::string(names.left);
    if (keys.right && !keys.left && !keys.unknown_side) return std::string(names.right);
    return std::string(names.plain);
}

std::vector<std::string> held_modifier_names(const HeldModifiers& held) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (held[i].held()) names.push_back(modifier_name(static_cast<Modifier>(i), held[i]));
    }
    return names;
}

bool is_function_key_name(std::string_view name) {
    if (!name.starts_with('F')) return false;
    std::string_view digits = name.substr(1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 24) return false;
    }
    return value >= 1;
}

ShortcutRecordPayload shortcut_record_progress(const HeldModifiers& held) { return {held_modifier_names(held), std::nullopt, false, false}; }

ShortcutRecordPayload shortcut_record_completed(const HeldModifiers& held, std::string key) {
    return {held_modifier_names(held), std::move(key), true, false};
}

ShortcutRecordPayload shortcut_record_modifier_only(const HeldModifiers& held_before_release) {
    return {held_modifier_names(held_before_release), std::nullopt, true, false};
}

ShortcutRecordPayload shortcut_record_cancelled() { return {{}, std::nullopt, false, true}; }

}  // namespace vestral::desktop
