/*
 * Decides whether a string may serve as a relative path on every supported system, by text alone.
 * Whole-string checks come first, then the value is split at '/' and each component is tested, the
 * first failure supplying the message. The value itself is not normalized: "a//b" passes and stays
 * "a//b" for the caller.
 */
#include "backend/portable_path.h"

#include <vector>

#include "common/text.h"
#include "common/unicode_trim.h"
#include "common/utf8_decode.h"

namespace vestral::backend {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_reserved_device_name(std::string_view component) {
    // Windows reserves these names whatever the extension, so only the part before the first dot
    // counts: "nul.txt" gives "NUL" and is refused, while "COM10" has five characters and passes.
    std::string_view stem = component.substr(0, component.find('.'));
    // A name such as ".config" has nothing before its first dot.
    if (stem.empty()) return false;
    std::string upper(stem);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

bool is_unsafe_on_windows(std::string_view component) {
    // Windows drops trailing dots and spaces, so "a." and "a" would name one file.
    if (component.ends_with(' ') || component.ends_with('.')) return true;
    for (size_t i = 0; i < component.size();) {
        const Utf8Unit unit = decode_utf8(component, i);  // the component is valid UTF-8 here
        const char32_t cp = unit.scalar;
        i += unit.length;
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
        switch (cp) {
            case ':': case '"': case '*': case '<': case '>': case '?': case '|': return true;
            default: break;
        }
    }
    return is_reserved_device_name(component);
}

}  // namespace

std::expected<void, std::string> validate_safe_relative_path(std::string_view label, std::string_view value) {
    auto fail = [&](std::string_view rest) { return std::unexpected(std::string(label) + std::string(rest)); };
    if (trim_unicode_whitespace(value).empty()) return fail(" must not be empty");
    if (value.size() >= 2 && is_ascii_letter(value[0]) && value[1] == ':') {
        return fail(" must be a portable relative path");
    }
    if (value.starts_with('/') || value.starts_with('\\')) return fail(" must be a relative path");
    if (value.find('\\') != std::string_view::npos) return fail(" must use portable '/' path separators");
    if (value.ends_with('/')) return fail(" must not end with '/'");

    // Split as the platform would: doubled separators and inner "." vanish, a leading "." stays.
    std::vector<std::string_view> components;
    // "./a" keeps its "." and is refused below, whereas "a/./b" becomes "a", "b" and passes.
    if (value == "." || value.starts_with("./")) components.push_back(".");
    for (size_t start = 0; start <= value.size();) {
        size_t end = value.find('/', start);
        if (end == std::string_view::npos) end = value.size();
        std::string_view part = value.substr(start, end - start);
        if (!part.empty() && part != ".") components.push_back(part);
        start = end + 1;
    }
    if (components.empty()) return fail(" must be a safe relative path");
    for (std::string_view component : components) {
        if (component == ".") return fail(" must be a safe relative path");
        if (component == "..") return fail(" must not contain '..'");
        // Must precede the Windows check, which decodes the component without validating it.
        if (!is_valid_utf8(component)) return fail(" must be valid UTF-8");
        if (is_unsafe_on_windows(component)) return fail(" contains a component that is unsafe on Windows");
    }
    return {};
}

}  // namespace vestral::backend
