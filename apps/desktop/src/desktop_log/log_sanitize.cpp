/*
 * Reduces front-end text for the log, either to a bounded, trimmed field or to one word of a fixed
 * list.
 */
#include "desktop_log/log_sanitize.h"

#include "common/unicode_trim.h"
#include "records/text_sanitizers.h"

namespace vestral::desktop_log {

std::string sanitize_log_field(std::string_view text, size_t limit) {
    // Trimming follows the cut, so white space left at the cut is removed too.
    return std::string(trim_unicode_whitespace(desktop::collect_limited_chars(text, limit)));
}

std::string pick_allowed_value(std::string_view text, std::initializer_list<std::string_view> allowed) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    for (std::string_view value : allowed) {
        if (trimmed == value) return std::string(value);
    }
    return "unknown";
}

}  // namespace vestral::desktop_log
