#include "remote_compute/refusal_text.h"

#include <optional>

#include "common/utf8_lossy.h"
#include "desktop_log/log_sanitize.h"
#include "json/reader.h"
#include "json/value_text.h"

namespace vestral::remote_compute {
namespace {

// The body's error.message, read without a value tree: a reply may be tens of megabytes, and
// its tree would hold tens of times that.
std::optional<std::string> error_message(std::string_view body) {
    if (!json::check(body)) return std::nullopt;
    const auto error = json::member_text(body, "error");
    const auto message = error ? json::member_text(*error, "message") : std::nullopt;
    std::string text;
    if (!message || !json::decode_value_text<json::Codec<std::string>>(*message, text)) return std::nullopt;
    return text;
}

}  // namespace

// A character is at most four bytes, so this prefix holds every character the excerpt keeps.
std::string server_text_excerpt(std::string_view text) {
    return desktop_log::sanitize_log_field(utf8_lossy(text.substr(0, 4 * kRefusalTextCharacters)), kRefusalTextCharacters);
}

std::string refusal_text(std::string_view body) {
    if (auto message = error_message(body)) {
        std::string text = server_text_excerpt(*message);
        if (!text.empty()) return text;
    }
    return server_text_excerpt(body);
}

}  // namespace vestral::remote_compute
