/*
 * Builds the request line from values that are each reduced first: feature and execution target to
 * a word of a fixed list or "unknown", the model and the extension to limited tokens. Size and
 * extension are appended only when given.
 */
#include "desktop_log/request_context.h"

#include <fmt/format.h>

#include "common/text.h"
#include "common/unicode_trim.h"
#include "desktop_log/log_sanitize.h"
#include "records/text_sanitizers.h"

namespace vestral::desktop_log {

std::string format_request_context_line(std::string_view feature, std::string_view model,
                                        std::string_view execution_target, std::optional<uint64_t> size_bytes,
                                        std::optional<std::string_view> extension) {
    std::string line = fmt::format("request: feature={} model={} execution_target={}",
                                   pick_allowed_value(feature, {"transcribe", "dictation", "live"}),
                                   desktop::log_model_token(model, 200),
                                   pick_allowed_value(execution_target, {"auto", "cpu", "accelerated"}));
    if (size_bytes) line += fmt::format(" size_bytes={}", *size_bytes);
    if (extension) {
        std::string_view ext = trim_unicode_whitespace(*extension);
        // Drops leading dots, so " ..MP3" goes on as "MP3". For empty or all-dot text the search
        // returns npos, and std::min turns that into the full length, which leaves an empty view.
        ext.remove_prefix(std::min(ext.find_first_not_of('.'), ext.size()));
        const std::string cleaned = to_ascii_lower(desktop::alnum_token(ext, 16));
        // An extension with nothing left after cleaning is omitted, so no bare "ext=" appears.
        if (!cleaned.empty()) line += " ext=" + cleaned;
    }
    return line;
}

}  // namespace vestral::desktop_log
