#include "remote_compute/refusal_text.h"

#include "common/utf8_lossy.h"
#include "desktop_log/log_sanitize.h"
#include "json/reader.h"

namespace vestral::remote_compute {
namespace {

// A character is at most four bytes, so this prefix holds every character the excerpt keeps.
std::string excerpt(std::string_view text) {
    return desktop_log::sanitize_log_field(utf8_lossy(text.substr(0, 4 * kRefusalTextCharacters)), kRefusalTextCharacters);
}

}  // namespace

std::string refusal_text(std::string_view body) {
    if (auto value = json::parse(body)) {
        const json::Value* error = value->find("error");
        const json::Value* message = error != nullptr ? error->find("message") : nullptr;
        if (message != nullptr && message->as_string() != nullptr) {
            std::string text = excerpt(*message->as_string());
            if (!text.empty()) return text;
        }
    }
    return excerpt(body);
}

}  // namespace vestral::remote_compute
