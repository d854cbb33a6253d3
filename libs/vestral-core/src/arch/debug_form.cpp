/*
 * Renders values as text for error messages. Strings are quoted and escaped, floats are printed so
 * that they read as floats, and optionals and lists are built from those two. The struct form
 * joins fields whose values are already rendered, so callers run the value helpers first.
 */
#include "arch/debug_form.h"

#include <fmt/format.h>

#include <cmath>

#include "common/text.h"

namespace vestral::arch {

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", u);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string debug_quoted_head(std::string_view text, std::size_t max_bytes) {
    const std::string_view head = utf8_head(text, max_bytes);
    return debug_quoted(head) + (head.size() < text.size() ? "\u2026" : "");
}

std::string debug_float(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // NaN and infinity have returned by now; otherwise "inf" would gain the suffix below and
    // become "inf.0". A value of 30 prints as "30" and ends as "30.0", while "1e+20" stays as it
    // is.
    std::string text = fmt::format("{}", value);
    // Whole numbers keep a fractional part so they read as floating point.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string debug_optional_float(std::optional<float> value) {
    return value ? "Some(" + debug_float(*value) + ")" : "None";
}

std::string debug_optional_quoted(const std::optional<std::string>& text) {
    return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

std::string debug_quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += debug_quoted(texts[i]);
    }
    return out + "]";
}

std::string debug_struct(std::string_view name, const std::vector<DebugField>& fields) {
    std::string out(name);
    if (fields.empty()) return out;
    out += " { ";
    bool first = true;
    for (const auto& [field, value] : fields) {
        if (!first) out += ", ";
        first = false;
        // The value goes in verbatim, so text that needs quotes must arrive quoted.
        out += fmt::format("{}: {}", field, value);
    }
    return out + " }";
}

}  // namespace vestral::arch
